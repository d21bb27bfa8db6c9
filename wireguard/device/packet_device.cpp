/*
 * Carries packets over TUN queues or a socket; the socket's reads never block, its writes may, and
 * both retry when a signal interrupts them.
 */
#include "wireguard/device/packet_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wg::device {

// The default for devices without the virtio-net header: a plain failure with errno set.
int PacketDevice::write_frame(const uint8_t*, std::span<const uint8_t>) {
  errno = EOPNOTSUPP;
  return -1;
}

std::vector<std::shared_ptr<PacketDevice>> tun_queues_of(
    const std::vector<std::shared_ptr<wg::TunDevice>>& queues) {
  std::vector<std::shared_ptr<PacketDevice>> devices;
  for (const auto& q : queues) devices.push_back(std::make_shared<TunQueue>(q));
  return devices;
}

SocketPacketDevice::~SocketPacketDevice() {
  if (fd_ >= 0) close(fd_);
}

long SocketPacketDevice::read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

int SocketPacketDevice::write(std::span<const uint8_t> packet) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE.
    if (send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace wg::device
