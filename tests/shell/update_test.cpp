// Release manifests and minisign signatures: what is offered and what verifies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto/crypto.h"
#include "shell/update/manifest.h"
#include "shell/update/minisign.h"
#include "shell/update/signed_release.h"
#include "tests/shell/signing.h"

namespace {

namespace fs = std::filesystem;
namespace ms = shell::minisign;
using shell::update::fill_endpoint;
using shell::update::parse_manifest;
using shell::update::Platform;

// Makes two key pairs and one small package once for the whole suite. sign() works on the copy on
// disk, while the tests verify the bytes in file_, so the two must stay identical. Tests treat the
// shared state as read-only and tamper with copies. The second key pair supplies signatures that
// are well formed but come from the wrong signer.
class Signed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zz-update-test-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    key_ = new zz::test::SigningKey(zz::test::make_signing_key(*dir_ / "ours"));
    other_ = new zz::test::SigningKey(zz::test::make_signing_key(*dir_ / "other"));
    // The explicit length keeps the zero byte, where a plain C string would end. The 40 bytes end
    // with 0xff, so the package is neither text nor valid UTF-8.
    file_ = new std::string("!<arch>\ndebian-binary   package bytes \x00\xff\n", 40);
    zz::test::write_bytes(*dir_ / "pkg.deb", *file_);
  }
  static void TearDownTestSuite() {
    // The directory goes first, while dir_ still holds its path. It contains the package and the
    // generated keys.
    fs::remove_all(*dir_);
    delete dir_;
    delete key_;
    delete other_;
    delete file_;
  }
  static std::string sign(const zz::test::SigningKey& k, bool legacy,
                          const std::string& comment = "timestamp:1 file:pkg.deb") {
    // Signs the file on disk, not file_. With legacy false the result is the hashed form.
    return zz::test::sign_file(k, *dir_ / "pkg.deb", comment, legacy);
  }
  // Dereferences without a check, so a key file that does not parse is best diagnosed in
  // KeysParseFromTheFileAndFromTheSetting, which reports the error.
  static ms::PublicKey key() { return *ms::parse_public_key(key_->pub_file); }
  // The span only views the string, which must outlive its use. A temporary is fine within a
  // single call expression.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return base::crypto::as_bytes(s);
  }
  // The signature file with its base64 line n (1 or 3) decoded, changed and encoded again.
  static std::string edit_line(const std::string& sig, int n,
                               const std::function<void(base::crypto::Bytes&)>& edit) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at each LF and drops it. The text must end with LF, because the next start is
    // computed from the LF just found.
    while (at < sig.size()) {
      auto nl = sig.find('\n', at);
      lines.push_back(sig.substr(at, nl - at));
      at = nl + 1;
    }
    // Indexes count from zero: 0 is the untrusted comment, 1 the signature, 2 the trusted comment
    // and 3 the global signature. Only 1 and 3 are base64, so decoding another line would leave
    // nothing to dereference.
    auto raw = *base::crypto::base64_decode(lines[n]);
    edit(raw);
    lines[n] = base::crypto::base64_encode(raw);
    std::string out;
    // Puts back the LF that the split removed, so the lines not edited return byte for byte.
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // Pointers, because the values exist only between SetUpTestSuite and TearDownTestSuite, which
  // own them. They are static since gtest builds a new fixture object for each test.
  static fs::path* dir_;
  static zz::test::SigningKey* key_;
  static zz::test::SigningKey* other_;
  static std::string* file_;
};
fs::path* Signed::dir_;
zz::test::SigningKey* Signed::key_;
zz::test::SigningKey* Signed::other_;
std::string* Signed::file_;

TEST_F(Signed, KeysParseFromTheFileAndFromTheSetting) {
  auto from_file = ms::parse_public_key(key_->pub_file);
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  auto from_setting = ms::parse_public_key_base64(key_->pub_base64);
  ASSERT_TRUE(from_setting.ok()) << from_setting.error();
  EXPECT_EQ(from_file->key_id, from_setting->key_id);
  EXPECT_EQ(from_file->key, from_setting->key);
  // The comment line names the key id as minisign prints it.
  EXPECT_NE(key_->pub_file.find("public key " + ms::key_id_text(from_file->key_id) + "\n"),
            std::string::npos)
      << key_->pub_file;
  // 152 base64 characters stand for 112 to 114 bytes, while the 42 bytes of a bare key would need
  // only 56 characters. The setting therefore wraps more than the key line.
  EXPECT_EQ(key_->pub_base64.size(), 152u);
}

TEST_F(Signed, BothFormsVerifyOnTheSignedBytesOnly) {
  // Both forms go through the same checks, so neither can accept bytes the other refuses.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "hashed");
    auto sig = ms::parse_signature(sign(*key_, legacy, "release 1.15.0"));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release 1.15.0");
    EXPECT_TRUE(ms::verify(key(), *sig, bytes(*file_)).ok());

    // Fed in pieces, as a download arrives.
    ms::Verifier v(key(), *sig);
    // Steps of 7 over 40 bytes give five full pieces and a last one of 5, as substr stops at the
    // end. The pieces must give the same result as the single call above.
    for (std::size_t i = 0; i < file_->size(); i += 7) v.update(bytes(file_->substr(i, 7)));
    EXPECT_TRUE(v.finish().ok());

    std::string tampered = *file_;
    // Flips one bit inside "debian-binary": byte 12 is its letter a, 0x61, which becomes 0x60. The
    // length stays the same, so only the content differs.
    tampered[12] ^= 1;
    EXPECT_EQ(ms::verify(key(), *sig, bytes(tampered)).error(),
              "the signature does not match the file");
    // One byte less and one byte more: a signature must not hold for a prefix of the file or for
    // the file with something appended.
    EXPECT_FALSE(ms::verify(key(), *sig, bytes(file_->substr(0, file_->size() - 1))).ok());
    EXPECT_FALSE(ms::verify(key(), *sig, bytes(*file_ + "x")).ok());
  }
}

TEST_F(Signed, EveryPartOfTheSignatureIsChecked) {
  const std::string good = sign(*key_, false, "release 1.15.0");
  struct Case {
    const char* name;
    std::string sig;
    std::string error;
  };
  // Keeps the default comment. The key id is compared before any signature, so the comment plays
  // no part in the first row's error.
  const std::string other_sig = sign(*other_, false);
  const auto ours = ms::key_id_text(key().key_id);
  const auto theirs = ms::key_id_text(ms::parse_public_key(other_->pub_file)->key_id);
  std::string comment_changed = good;
  // Both texts have 14 characters, so only the content of the comment changes. The comment is
  // plain text, which is why edit_line is not used.
  comment_changed.replace(comment_changed.find("release 1.15.0"), 14, "release 9.99.0");
  // The decoded signature line has 74 bytes: a 2-byte algorithm tag, the 8-byte key id and 64
  // signature bytes. Byte 40 thus falls in the signature and byte 1 in the tag. In minisign the
  // global signature also covers the signature bytes, so the row that changes byte 40 shows that
  // the file's signature is reported first.
  const Case cases[] = {
      {"another key", other_sig,
       "the signature's key id " + theirs + " is not the configured key's " + ours},
      // A signature of another key that claims our key id still fails on the signature.
      {"another key under our id",
       edit_line(other_sig, 1,
                 [&](base::crypto::Bytes& b) {
                   const auto id = key().key_id;
                   // Offset 2 skips the algorithm tag. With our id in place the id comparison
                   // passes, and the failure has to come from the signature itself.
                   std::copy(id.begin(), id.end(), b.begin() + 2);
                 }),
       "the signature does not match the file"},
      {"signature changed", edit_line(good, 1, [](base::crypto::Bytes& b) { b[40] ^= 0x10; }),
       "the signature does not match the file"},
      {"trusted comment changed", comment_changed,
       "the global signature does not match the trusted comment"},
      {"global signature changed", edit_line(good, 3, [](base::crypto::Bytes& b) { b[5] ^= 1; }),
       "the global signature does not match the trusted comment"},
      // Switching the algorithm tag would make the file itself the signed message.
      {"hashed form relabelled legacy",
       edit_line(good, 1, [](base::crypto::Bytes& b) { b[1] = 'd'; }),
       "the signature does not match the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = ms::parse_signature(c.sig);
    // Every altered text still parses. Parsing checks the form only, and it is verify that finds
    // the tampering.
    ASSERT_TRUE(sig.ok()) << sig.error();
    auto r = ms::verify(key(), *sig, bytes(*file_));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Signed, MalformedSignatureFilesAreRefused) {
  const std::string good = sign(*key_, false, "c");
  // Returns line n, counted from zero, without its LF. It skips n line ends and then cuts at the
  // next one, so n must be a line that exists in good.
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  std::string crlf;
  // The same four lines with CRLF ends must parse too, so a CR before the LF does not count as
  // content.
  for (int i = 0; i < 4; ++i) crlf += line(i) + "\r\n";
  EXPECT_TRUE(ms::parse_signature(crlf).ok());
  EXPECT_TRUE(ms::parse_signature(good.substr(0, good.size() - 1)).ok());  // no final LF

  const std::string l0 = line(0), l1 = line(1), l2 = line(2), l3 = line(3);
  struct Case {
    std::string text;
    const char* error;
  };
  // Lengths follow from base64, where 4 characters carry 3 bytes. The first 96 characters of the
  // signature give 72 bytes, and dropping 4 characters from the global signature takes 64 bytes
  // down to 61. Both remain valid base64, so it is the length check that answers. The algorithm
  // row cuts the edited line out of the whole text, which works because changing a byte keeps the
  // encoded length.
  const Case cases[] = {
      {"", "the signature's untrusted comment is missing"},
      {"comment: x\n" + l1 + "\n" + l2 + "\n" + l3 + "\n",
       "the signature does not start with an untrusted comment"},
      {l0 + "\n", "the signature line is missing"},
      {l0 + "\n" + l1 + "!\n" + l2 + "\n" + l3 + "\n", "the signature is not valid base64"},
      {l0 + "\n" + l1.substr(0, 96) + "\n" + l2 + "\n" + l3 + "\n",
       "the signature has 72 bytes, expected 74"},
      {l0 + "\n" +
           edit_line(good, 1, [](base::crypto::Bytes& b) { b[1] = 'x'; })
               .substr(l0.size() + 1, l1.size()) +
           "\n" + l2 + "\n" + l3 + "\n",
       "the signature algorithm is not supported"},
      {l0 + "\n" + l1 + "\n", "the trusted comment is missing"},
      {l0 + "\n" + l1 + "\ncomment: c\n" + l3 + "\n", "the signature has no trusted comment"},
      {l0 + "\n" + l1 + "\n" + l2 + "\n", "the global signature is missing"},
      {l0 + "\n" + l1 + "\n" + l2 + "\n" + l3.substr(4) + "\n",
       "the global signature has 61 bytes, expected 64"},
      {l0 + "\n" + l1 + "\n" + l2 + "\n%" + l3.substr(1) + "\n",
       "the global signature is not valid base64"},
      {good + "extra\n", "the signature has trailing content"},
      {l0 + std::string(9000, 'x') + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n",
       "the signature's untrusted comment is too long"},
  };
  for (const auto& c : cases) {
    auto r = ms::parse_signature(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(ms::parse_public_key_base64("not base64").error(),
            "the public key setting is not valid base64");
  // The global signature serves as valid base64 of the wrong size: 64 bytes instead of the 42 made
  // up of a 2-byte tag, an 8-byte id and a 32-byte key.
  EXPECT_EQ(ms::parse_public_key("untrusted comment: k\n" + l3 + "\n").error(),
            "the public key has 64 bytes, expected 42");
}

// The last byte is the most significant. In the first row it is 0x01, whose leading zero is
// dropped, leaving 15 digits. Zeros inside the number stay, and an id of zero still prints one
// digit.
TEST(KeyId, PrintedAsMinisignPrintsIt) {
  // The little-endian number in upper-case hex, without leading zeros.
  const std::pair<ms::KeyId, const char*> cases[] = {
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
      {{0x10, 0, 0, 0, 0, 0, 0, 0xF0}, "F000000000000010"},
      {{0x0A, 0, 0, 0, 0, 0, 0, 0}, "A"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(ms::key_id_text(id), text);
}

TEST(Endpoint, PlaceholdersAreFilledPlainAndEncoded) {
  const Platform p{"linux", "x86_64"};
  // An empty bundle type is harmless when the address has no placeholder for it.
  EXPECT_EQ(
      fill_endpoint("https://api.example/api/zired/update/{{target}}/{{arch}}", p, "1.14.2", ""),
      "https://api.example/api/zired/update/linux/x86_64");
  // Braces may arrive percent-encoded, with the hex digits in either case, and both spellings can
  // be mixed with plain ones in one address.
  EXPECT_EQ(fill_endpoint("https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v={{current_version}}&"
                          "t=%7B%7Bbundle_type%7D%7D",
                          p, "1.14.2", "deb"),
            "https://h/linux/x86_64?v=1.14.2&t=deb");
  // Each occurrence is replaced, not just the first. An unknown name stays in the address as
  // written and raises no error.
  EXPECT_EQ(fill_endpoint("https://h/{{target}}{{target}}/{{unknown}}", p, "1", ""),
            "https://h/linuxlinux/{{unknown}}");
}

TEST(Manifest, ReleasesAndTheirPlatformEntries) {
  const Platform p{"linux", "x86_64"};
  auto both = R"({"version":"1.15.0","notes":"n","pub_date":"2026-01-02T03:04:05Z","platforms":{
      "linux-x86_64":{"url":"https://h/plain.deb","signature":"c2ln"},
      "linux-x86_64-deb":{"url":"https://h/typed.deb","signature":"dHlwZWQ="}}})";
  // The entry for the bundle type, linux-x86_64-deb, wins over the plain linux-x86_64 when both
  // exist.
  auto typed = parse_manifest(both, p, "deb");
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(typed->url, "https://h/typed.deb");
  EXPECT_EQ(typed->signature, "dHlwZWQ=");
  EXPECT_EQ(typed->version.to_string(), "1.15.0");
  EXPECT_EQ(typed->notes, "n");
  EXPECT_EQ(typed->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(parse_manifest(both, p, "")->url, "https://h/plain.deb");
  // No entry ends in -rpm, so the lookup falls back to the plain one, just as it does for an empty
  // bundle type.
  EXPECT_EQ(parse_manifest(both, p, "rpm")->url, "https://h/plain.deb");

  // The flat form has no platforms object: the address and signature sit at the top level. `name`
  // stands in for `version`, and a leading v is accepted here. version_text keeps the v, while the
  // parsed version yields the pre-release part rc.1.
  auto top = parse_manifest(R"({"name":"v2.0.0-rc.1","url":"https://h/a","signature":"s"})", p, "");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->version_text, "v2.0.0-rc.1");
  EXPECT_EQ(top->version.pre, "rc.1");
  EXPECT_FALSE(top->notes);

  struct Case {
    const char* body;
    const char* error;
  };
  // Lookups ask for deb, yet the errors name linux-x86_64, the last key tried. The checks tell a
  // missing member from one of the wrong type, and an empty `url` counts as present but invalid.
  // Version 1.15 fails because a semantic version needs three numbers.
  for (auto c : {
           Case{R"({"version":"1.15.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})",
                "the update manifest has no platform linux-x86_64"},
           Case{R"({"version":"1.15.0","notes":"no files"})",
                "the update manifest has neither `platforms` nor `url` and `signature`"},
           Case{R"({"version":"1.15.0","url":"https://h/a"})",
                "the update manifest has no `signature`"},
           Case{R"({"version":"1.15.0","platforms":{"linux-x86_64":{"url":"u"}}})",
                "the update manifest has no `signature` for platform linux-x86_64"},
           Case{R"({"version":"1.15.0","platforms":{"linux-x86_64":{"url":"","signature":"s"}}})",
                "the update manifest's `url` for platform linux-x86_64 is not a non-empty string"},
           Case{R"({"version":"1.15.0","platforms":{"linux-x86_64":"u"}})",
                "the update manifest's entry for platform linux-x86_64 is not an object"},
           Case{R"({"version":"1.15.0","platforms":[]})",
                "the update manifest's `platforms` is not an object"},
           Case{R"({"version":"1.15","url":"u","signature":"s"})",
                "the update manifest's version: invalid semantic version: 1.15"},
           Case{R"({"url":"u","signature":"s"})", "the update manifest has no `version`"},
           Case{R"({"version":"1.15.0","notes":5,"url":"u","signature":"s"})",
                "the update manifest's `notes` is not a string"},
           Case{R"([1])", "the update manifest is not a JSON object"},
       }) {
    auto r = parse_manifest(c.body, p, "deb");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // rfind at position 0 tests for a prefix. The rest of the message comes from the JSON parser and
  // is left open.
  EXPECT_EQ(parse_manifest("<html>", p, "").error().rfind("the update manifest is not JSON: ", 0),
            0u);
}

}  // namespace

namespace {

using shell::update::parse_release_comment;

TEST(ReleaseComment, OnlyTheOneFormOfTheReleaseScriptIsRead) {
  // The file name writes the pre-release with ~ and the version with -. The parser returns each as
  // it stands and does not compare them.
  const std::string good =
      "product:ziveve-zired version:1.15.0-rc.1 file:ziveve-zired_1.15.0~rc.1_amd64.deb "
      "timestamp:1765000000";
  auto r = parse_release_comment(good);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->product, "ziveve-zired");
  EXPECT_EQ(r->version.to_string(), "1.15.0-rc.1");
  EXPECT_EQ(r->file, "ziveve-zired_1.15.0~rc.1_amd64.deb");
  EXPECT_EQ(r->timestamp, "1765000000");
  // Writing the parsed fields out again must give the same text, so the writer and the parser have
  // to change together.
  EXPECT_EQ(shell::update::release_comment(*r), good);

  struct Case {
    const char* name;
    std::string comment;
    std::string error;
  };
  const std::string not_ours = "the signed comment is not a release's";
  // Fields are separated by single blanks and read from left to right. Two blanks make an empty
  // second field, and a trailing blank makes an empty fifth. A tab does not separate, so it ends
  // up inside the product value; that row has only three fields, but the bad product is reported
  // before the count. Unlike the manifest, this form refuses a version with a leading v.
  const Case cases[] = {
      {"minisign's own comment", "timestamp:1765000000\tfile:pkg.deb\thashed", not_ours},
      {"no timestamp", "product:p version:1.0.0 file:f", "does not have exactly four fields"},
      {"a fifth field", "product:p version:1.0.0 file:f timestamp:1 extra:x",
       "does not have exactly four fields"},
      {"fields out of order", "version:1.0.0 product:p file:f timestamp:1",
       "expected `product:` in field 1"},
      {"two blanks", "product:p  version:1.0.0 file:f timestamp:1",
       "expected `version:` in field 2"},
      {"a tab between fields", "product:p\tversion:1.0.0 file:f timestamp:1",
       "`product:` is empty or not plain text"},
      {"an empty file", "product:p version:1.0.0 file: timestamp:1",
       "`file:` is empty or not plain text"},
      {"a trailing blank", "product:p version:1.0.0 file:f timestamp:1 ",
       "does not have exactly four fields"},
      {"a version with a v", "product:p version:v1.0.0 file:f timestamp:1",
       "the signed comment's version: invalid semantic version: v1.0.0"},
      {"a timestamp that is no number", "product:p version:1.0.0 file:f timestamp:soon",
       "the signed comment's timestamp is not a number: soon"},
      {"empty", "", "expected `product:` in field 1"},
  };
  for (const auto& c : cases) {
    auto bad = parse_release_comment(c.comment);
    ASSERT_FALSE(bad.ok()) << c.name;
    // Matches a fragment, since the cases give only the part that tells one refusal from another.
    EXPECT_NE(bad.error().find(c.error), std::string::npos) << c.name << ": " << bad.error();
  }
}

TEST(ReleaseComment, TheFileNameIsTheAddressesLastSegment) {
  // The query and fragment are not part of the path, so a slash in ?x=/pkg.deb names no file. An
  // address without a path, or with one ending in a slash, gives an empty name, and so does text
  // without a scheme.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/downloads/pkg.deb", "pkg.deb"},
      {"https://h:8443/a/b/pkg.deb?sig=1#x", "pkg.deb"},
      {"https://h/downloads/", ""},
      {"https://h", ""},
      {"https://h?x=/pkg.deb", ""},
      {"pkg.deb", ""},
  };
  for (const auto& [url, file] : cases) EXPECT_EQ(shell::update::url_file_name(url), file) << url;
}

}  // namespace
