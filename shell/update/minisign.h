#pragma once
// minisign public keys and signature files, verified with libsodium (Ed25519, BLAKE2b-512).
//
//   auto key = shell::minisign::parse_public_key_base64(config_pubkey);
//   auto sig = shell::minisign::parse_signature(sig_file_text);
//   shell::minisign::Verifier v(*key, *sig);     // checks the key id and the algorithm
//   v.update(chunk); ...; auto ok = v.finish();   // signature, then global signature
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the file itself.
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file: an untrusted comment line, then base64 of "Ed" || key id || key.
base::Result<PublicKey> parse_public_key(std::string_view file_text);
// The same file as one base64 text (the updater's `pubkey` setting).
base::Result<PublicKey> parse_public_key_base64(std::string_view b64);
// A signature file: untrusted comment, base64 of algorithm || key id || signature, trusted
// comment, base64 of the global signature. Lines end in LF (a CR before it is allowed).
base::Result<Signature> parse_signature(std::string_view file_text);

// Key ids as minisign prints them: the little-endian number in upper-case hex, without
// leading zeros.
std::string key_id_text(const KeyId& id);

// Checks a message fed in pieces. The legacy form signs the whole message, so its bytes are
// kept until finish(); the hashed form keeps only the hash state.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& sig);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Fails with the first check that did not pass: key id, signature, global signature.
  base::Result<void> finish();

 private:
  PublicKey key_;
  Signature sig_;
  std::vector<std::uint8_t> message_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
  bool finished_ = false;
};

// The trusted comment alone: the key id and the global signature over signature || comment.
// It says nothing about the file; finish() checks both.
base::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig);

base::Result<void> verify(const PublicKey& key, const Signature& sig,
                          std::span<const std::uint8_t> message);

}  // namespace shell::minisign
