#include "src/vpn/keys.h"

#include <sodium.h>

#include <cstdlib>

#include "wireguard/crypto.h"

namespace zz::vpn {

std::string base64_encode(const uint8_t* data, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

base::Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size() || (i + 2 == text.size() && text[i + 1] != '='))
        return base::err("Invalid padding at offset " + std::to_string(i) + ".");
    } else if (kAlphabet.find(c) == std::string_view::npos) {
      return base::err("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                       ", offset " + std::to_string(i) + ".");
    }
  }
  if (text.size() % 4 != 0) return base::err("Invalid input length.");
  if (text.empty()) return std::vector<uint8_t>{};
  if (sodium_init() < 0) std::abort();
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t len = 0;
  const char* end = nullptr;
  // libsodium itself insists on canonical padding and zero trailing bits.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return base::err("Invalid last symbol: bits beyond the encoded bytes are set.");
  out.resize(len);
  return out;
}

WgKeypair generate_keypair() {
  wg::KeyPair25519 kp = wg::generate_keypair();
  WgKeypair out{base64_encode(kp.private_key.data(), kp.private_key.size()),
                base64_encode(kp.public_key.data(), kp.public_key.size())};
  wg::wipe(kp.private_key);
  return out;
}

}  // namespace zz::vpn
