#pragma once
// IP and socket addresses as typed values, with strict parsers: nothing from the service is
// carried around as unparsed text.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zz::vpn {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IpAddr{false, {a, b, c, d}};
  }
  bool is_v4() const { return !v6; }
  std::string to_string() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  // "1.2.3.4:51820" or "[fd00::1]:51820".
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// A dotted quad: four decimal parts 0-255, no leading zeros, nothing else.
base::Result<IpAddr> parse_ipv4(std::string_view text);
// An IPv4 dotted quad or an IPv6 address in its text forms.
base::Result<IpAddr> parse_ip(std::string_view text);
// "ipv4:port" or "[ipv6]:port"; nullopt when the whole text is not such a literal.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len);

// UDP receive offload. A socket with UDP_GRO on may hand over several datagrams of one sender as
// one buffer, with a UDP_GRO control message giving the size of each; the last may be shorter.

// Asks the kernel to hand over coalesced datagrams; false when it refuses.
bool enable_udp_gro(int fd);

// The segment size that a received message's control data gives; 0 when it gives none (the
// datagram came as it was sent) or when that control message is cut short.
size_t gro_segment_size(const msghdr& m);

// The datagrams inside a received buffer of `length` bytes with segment size `segment`: `count`
// of them, each `segment` bytes from `segment * i` except that the last may be shorter. A segment
// size of 0, or one not below the length, leaves the buffer whole: one datagram (none when the
// buffer is empty).
struct GroSplit {
  size_t segment = 0;
  size_t count = 0;
  size_t length = 0;
  size_t offset(size_t i) const { return i * segment; }
  size_t size(size_t i) const { return i + 1 < count ? segment : length - offset(i); }
};
GroSplit gro_split(size_t length, size_t segment);

}  // namespace zz::vpn
