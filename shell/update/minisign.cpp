/*
 * Turns minisign key and signature texts into fixed-size binary records and checks messages
 * against them with libsodium. The parsers take their text one line at a time through a shared
 * view that next_line shortens, so their calls have to follow the order of the lines in the file,
 * and leftover content is refused. Parsing proves only the form; the cryptographic checks come
 * from Verifier and verify_trusted_comment. A Verifier copies the key and signature, collects
 * bytes in update and gives its verdict once in finish, which ends with the trusted comment check
 * that callers can also run alone.
 */
#include "shell/update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/crypto/crypto.h"

namespace shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Longer comments than minisign itself writes are refused rather than read.
constexpr std::size_t kMaxLine = 8192;

// The next line without its LF (and a CR before it); fails when there is none.
base::Result<std::string_view> next_line(std::string_view& text, const char* what) {
  // A last line without LF is accepted, and an empty line that does have its LF counts as present.
  // For "ab\r\ncd" the first call returns "ab" and leaves "cd", the second returns "cd" and leaves
  // nothing, and a third fails.
  auto nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (line.empty() && nl == std::string_view::npos)
    return base::err(std::string("the ") + what + " is missing");
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) return base::err(std::string("the ") + what + " is too long");
  return line;
}

// The exact size match is what lets the parsers copy from fixed offsets into fixed arrays without
// further bounds checks.
base::Result<base::crypto::Bytes> decode_line(std::string_view line, std::size_t size,
                                              const char* what) {
  auto raw = base::crypto::base64_decode(line);
  if (!raw) return base::err(std::string("the ") + what + " is not valid base64");
  if (raw->size() != size)
    return base::err(std::string("the ") + what + " has " + std::to_string(raw->size()) +
                     " bytes, expected " + std::to_string(size));
  return raw;
}

// Empty text passes, so a file may end right after its last line; a space or tab counts as
// content.
bool rest_is_blank(std::string_view rest) {
  for (char c : rest) {
    if (c != '\n' && c != '\r') return false;
  }
  return true;
}

struct Init {
  Init() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. No check could be made without the library, hence the abort.
    if (sodium_init() < 0) std::abort();
  }
};
void ensure_sodium() {
  // A function-local static is constructed once, even when several threads arrive together; later
  // calls cost almost nothing.
  static Init once;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  char buf[3];
  // The id is stored lowest byte first, so the bytes are printed from the last to the first. The
  // bytes 01 02 followed by six zeros give "0000000000000201", which is returned as "201".
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  // minisign prints the number without leading zeros.
  const auto first = out.find_first_not_of('0');
  // An id of zeros alone has no other digit to start from and is shown as "0".
  return first == std::string::npos ? "0" : out.substr(first);
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
  auto comment = next_line(text, "public key's comment line");
  if (!comment) return std::move(comment).take_error();
  // substr stops at the end of a short line, so a comment shorter than the prefix compares unequal
  // instead of reading past it.
  if (comment->substr(0, kUntrusted.size()) != kUntrusted)
    return base::err("the public key does not start with an untrusted comment");
  auto line = next_line(text, "public key line");
  if (!line) return std::move(line).take_error();
  // The decoded line is 42 bytes: two for the algorithm, eight for the key id and 32 for the key.
  // The copies below rely on these offsets.
  auto raw = decode_line(*line, 2 + 8 + 32, "public key");
  if (!raw) return std::move(raw).take_error();
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return base::err("the public key is not an Ed25519 key");
  if (!rest_is_blank(text)) return base::err("the public key has trailing content");
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

// The setting wraps the whole key file in base64, so the key line inside is decoded a second time.
// The view points into raw, which lives until the parse has copied what it keeps.
base::Result<PublicKey> parse_public_key_base64(std::string_view b64) {
  auto raw = base::crypto::base64_decode(b64);
  if (!raw) return base::err("the public key setting is not valid base64");
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

base::Result<Signature> parse_signature(std::string_view text) {
  Signature s;
  auto untrusted = next_line(text, "signature's untrusted comment");
  if (!untrusted) return std::move(untrusted).take_error();
  if (untrusted->substr(0, kUntrusted.size()) != kUntrusted)
    return base::err("the signature does not start with an untrusted comment");
  s.untrusted_comment = std::string(untrusted->substr(kUntrusted.size()));

  auto sig_line = next_line(text, "signature line");
  if (!sig_line) return std::move(sig_line).take_error();
  auto raw = decode_line(*sig_line, 2 + 8 + 64, "signature");
  if (!raw) return std::move(raw).take_error();
  // The case of the second letter alone picks what finish() verifies: with 'D' a hash of the
  // message, with 'd' the message itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else
    return base::err("the signature algorithm is not supported");
  std::copy(raw->begin() + 2, raw->begin() + 10, s.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), s.signature.begin());

  auto trusted = next_line(text, "trusted comment");
  if (!trusted) return std::move(trusted).take_error();
  if (trusted->substr(0, kTrusted.size()) != kTrusted)
    return base::err("the signature has no trusted comment");
  // Stored without its prefix, because the global signature covers only the text after it. At this
  // point the comment is still unverified.
  s.trusted_comment = std::string(trusted->substr(kTrusted.size()));

  auto global_line = next_line(text, "global signature");
  if (!global_line) return std::move(global_line).take_error();
  auto global = decode_line(*global_line, 64, "global signature");
  if (!global) return std::move(global).take_error();
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  if (!rest_is_blank(text)) return base::err("the signature has trailing content");
  return s;
}

// Defined here so that the header needs no libsodium types. The destructor has to be defined below
// this for the same reason: unique_ptr needs the complete type to delete it.
struct Verifier::Hash {
  crypto_generichash_state state;
};

// The library is set up before the first hash call. Hashing uses no key and the longest output, 64
// bytes, and hash_ stays null for the legacy form, which is how update and finish tell the two
// forms apart.
Verifier::Verifier(const PublicKey& key, const Signature& sig) : key_(key), sig_(sig) {
  ensure_sodium();
  if (sig_.prehashed) {
    hash_ = std::make_unique<Hash>();
    crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

Verifier::~Verifier() = default;

void Verifier::update(std::span<const std::uint8_t> data) {
  // Bytes that arrive after finish() are ignored, since the verdict has been given.
  if (finished_ || data.empty()) return;
  if (hash_)
    crypto_generichash_update(&hash_->state, data.data(), data.size());
  else
    message_.insert(message_.end(), data.begin(), data.end());
}

base::Result<void> Verifier::finish() {
  if (finished_) return base::err("the signature was already checked");
  // Set before any check, so a failed attempt uses up the verifier as well; the hash state cannot
  // be finalized twice.
  finished_ = true;
  if (!base::crypto::equal_ct(sig_.key_id, key_.key_id))
    return base::err("the signature's key id " + key_id_text(sig_.key_id) +
                     " is not the configured key's " + key_id_text(key_.key_id));
  int rc;
  if (hash_) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash_->state, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(sig_.signature.data(), digest.data(), digest.size(),
                                     key_.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_.signature.data(), message_.data(), message_.size(),
                                     key_.key.data());
    // clear() alone would keep the capacity; the second call asks for the memory of a possibly
    // large message to be given back.
    message_.clear();
    message_.shrink_to_fit();
  }
  if (rc != 0) return base::err("the signature does not match the file");
  return verify_trusted_comment(key_, sig_);
}

base::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  // This can be called without a Verifier ever being made, so it sets up the library itself.
  ensure_sodium();
  if (!base::crypto::equal_ct(sig.key_id, key.key_id))
    return base::err("the signature's key id " + key_id_text(sig.key_id) +
                     " is not the configured key's " + key_id_text(key.key_id));
  // The trusted comment is bound to the signature by the global signature.
  std::vector<std::uint8_t> global_msg(sig.signature.begin(), sig.signature.end());
  // The signed message is the 64 raw signature bytes followed directly by the comment text: a
  // comment of 10 bytes makes a message of 74. Changing either part breaks the match.
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                  key.key.data()) != 0)
    return base::err("the global signature does not match the trusted comment");
  return {};
}

base::Result<void> verify(const PublicKey& key, const Signature& sig,
                          std::span<const std::uint8_t> message) {
  Verifier v(key, sig);
  v.update(message);
  return v.finish();
}

}  // namespace shell::minisign
