#pragma once
// Signature of result submissions.
#include <string>
#include <string_view>

namespace zz::crypto {

// Lower-case hex HMAC-SHA-256 of the message bytes under the key's bytes (RFC 2104: a key
// longer than the block is hashed first).
std::string sign_payload(std::string_view message, std::string_view key);

}  // namespace zz::crypto
