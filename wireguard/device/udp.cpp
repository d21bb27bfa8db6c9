/*
 * Sends one datagram, retrying on signal interruption and passing any other errno back.
 */
#include "wireguard/device/udp.h"

namespace wg::device {

bool send_one(int fd, std::span<const uint8_t> d, int& err) {
  for (;;) {
    if (send(fd, d.data(), d.size(), 0) >= 0) return true;
    if (errno == EINTR) continue;
    err = errno;
    return false;
  }
}

}  // namespace wg::device
