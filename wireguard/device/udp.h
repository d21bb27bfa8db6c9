#pragma once
// The connected datagram socket the device sends and receives on, and its sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wg::device {

// A connected datagram socket, closed with its last holder: the UDP socket to the peer, or one
// end of a socket pair (socketpair(AF_UNIX, SOCK_DGRAM)) between two devices in the tests. It is
// sent on in batches (send_all, sendmmsg), received from in batches (recvmmsg) and waited on by
// its descriptor. `segmentation`: a run of equal datagrams may go as one segmented send (UDP
// GSO) until the kernel refuses it; a socket pair would join them into one datagram, so it says
// false. Receive coalescing (UDP GRO) is asked for and used only where the kernel grants it.
struct DatagramSocket {
  explicit DatagramSocket(int f, bool segments = true) : fd(f), segmentation(segments) {}
  ~DatagramSocket() {
    if (fd >= 0) close(fd);
  }
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  int fd;
  bool segmentation;
};
using UdpSocket = DatagramSocket;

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
