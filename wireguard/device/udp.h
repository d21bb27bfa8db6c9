#pragma once
// The connected UDP socket the device sends and receives on, and its sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wg::device {

// The connected UDP socket, closed with its last holder.
struct UdpSocket {
  explicit UdpSocket(int f) : fd(f) {}
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd;
};

// Sends each datagram; calls on_error(index, errno) for those that failed.
template <class OnError>
void send_all(int fd, mmsghdr* msgs, size_t count, OnError on_error) {
  size_t start = 0;
  while (start < count) {
    const int r = sendmmsg(fd, msgs + start, static_cast<unsigned>(count - start), 0);
    if (r > 0) {
      start += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      on_error(start, r < 0 ? errno : EIO);
      ++start;
    }
  }
}

// One datagram; false with `err` set when the send failed.
bool send_one(int fd, std::span<const uint8_t> d, int& err);

}  // namespace wg::device
