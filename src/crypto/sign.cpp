/*
 * Signs by handing the base HMAC-SHA-256 the key first, then the message.
 */
#include "src/crypto/sign.h"

#include "base/crypto/crypto.h"

namespace zz::crypto {

std::string sign_payload(std::string_view message, std::string_view key) {
  return base::crypto::hmac_sha256_hex(key, message);
}

}  // namespace zz::crypto
