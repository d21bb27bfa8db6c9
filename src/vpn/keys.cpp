/*
 * Makes a key pair, returns both halves as Base64 text and wipes the raw private key before
 * returning.
 */
#include "src/vpn/keys.h"

#include "wireguard/crypto.h"

namespace zz::vpn {

WgKeypair generate_keypair() {
  wg::KeyPair25519 kp = wg::generate_keypair();
  WgKeypair out{base64_encode(kp.private_key.data(), kp.private_key.size()),
                base64_encode(kp.public_key.data(), kp.public_key.size())};
  wg::wipe(kp.private_key);
  return out;
}

}  // namespace zz::vpn
