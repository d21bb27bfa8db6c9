// Signature and public-key files: whatever parses writes back to the same fields, and checking
// it against a fixed key and message never succeeds unless it really is that key's signature.
// Release comments (the signed comment of a release) read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "shell/update/minisign.h"
#include "shell/update/signed_release.h"

namespace ms = shell::minisign;

namespace {

std::string b64(const std::string& prefix, std::span<const std::uint8_t> a,
                std::span<const std::uint8_t> b) {
  std::string raw = prefix;
  raw.append(reinterpret_cast<const char*>(a.data()), a.size());
  raw.append(reinterpret_cast<const char*>(b.data()), b.size());
  return base::crypto::base64_encode(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sig = ms::parse_signature(text)) {
    const std::string again = "untrusted comment: " + sig->untrusted_comment + "\n" +
                              b64(sig->prehashed ? "ED" : "Ed", sig->key_id, sig->signature) +
                              "\ntrusted comment: " + sig->trusted_comment + "\n" +
                              base::crypto::base64_encode(std::span<const std::uint8_t>(
                                  sig->global_signature.data(), sig->global_signature.size())) +
                              "\n";
    auto back = ms::parse_signature(again);
    if (!back || back->key_id != sig->key_id || back->signature != sig->signature ||
        back->trusted_comment != sig->trusted_comment || back->prehashed != sig->prehashed ||
        back->global_signature != sig->global_signature)
      std::abort();
    // A key of all zero bytes under the signature's own id: no input may verify under it.
    ms::PublicKey key;
    key.key_id = sig->key_id;
    if (ms::verify(key, *sig, {data, size}).ok()) std::abort();
    if (ms::verify_trusted_comment(key, *sig).ok()) std::abort();
  }
  // A release comment that reads is written back the same.
  if (auto release = shell::update::parse_release_comment(text)) {
    if (shell::update::release_comment(*release) != text) std::abort();
  }
  if (auto key = ms::parse_public_key(text)) {
    auto back =
        ms::parse_public_key("untrusted comment: k\n" + b64("Ed", key->key_id, key->key) + "\n");
    if (!back || back->key != key->key || back->key_id != key->key_id) std::abort();
  }
  return 0;
}
