#include "wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wireguard/offload.h"

namespace wg {
namespace {
std::string sys_error(int e) {
  return std::strerror(e);
}
// One frame to the device; a full queue (EAGAIN) is waited out, 10 ms at a time, a hundred times
// at most before the write counts as failed.
int write_waiting(int fd, const iovec* iov, int count) {
  for (int attempt = 0;; ++attempt) {
    if (::writev(fd, iov, count) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || attempt >= 100) return -1;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}
}  // namespace

// Newer than the system headers.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// Segmentation offloads, the most the kernel grants: TCP and UDP, TCP alone, or none (the header
// stays, every packet then comes whole).
void TunDevice::enable_offload() {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  for (unsigned flags : {tcp | kTunUso4 | kTunUso6, tcp}) {
    if (::ioctl(fd_, TUNSETOFFLOAD, flags) == 0) {
      tso_ = true;
      return;
    }
  }
  ::ioctl(fd_, TUNSETOFFLOAD, 0u);
}

base::Result<std::unique_ptr<TunDevice>> TunDevice::attach(std::string_view name, bool offload) {
  auto queues = attach_queues(name, 1, offload);
  if (!queues.ok()) return std::move(queues).take_error();
  return std::move(queues->front());
}

// With `offload`, tries the header first and then (unless `exact`) bare packets, on one
// descriptor.
base::Result<std::unique_ptr<TunDevice>> TunDevice::attach_with(std::string_view name, bool offload,
                                                                bool multi_queue, bool exact) {
  if (name.size() >= IFNAMSIZ) return base::err(sys_error(EINVAL));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::err(sys_error(errno));
  std::unique_ptr<TunDevice> dev(new TunDevice(fd));
  const short bare = IFF_TUN | IFF_NO_PI | (multi_queue ? IFF_MULTI_QUEUE : 0);
  int error = EINVAL;
  for (bool vnet : {true, false}) {
    if (vnet != offload && (vnet || exact)) continue;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(bare | (vnet ? IFF_VNET_HDR : 0));
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      error = errno;
      continue;
    }
    dev->vnet_ = vnet;
    dev->multi_queue_ = multi_queue;
    if (vnet) dev->enable_offload();
    return dev;
  }
  return base::err(sys_error(error));
}

base::Result<std::vector<std::unique_ptr<TunDevice>>> TunDevice::attach_queues(
    std::string_view name, size_t count, bool offload) {
  std::vector<std::unique_ptr<TunDevice>> queues;
  // A device made without multi-queue support refuses a multi-queue attach (and the other way
  // round): then one queue, as the device is.
  auto first = attach_with(name, offload, true, false);
  if (!first.ok()) first = attach_with(name, offload, false, false);
  if (!first.ok()) return std::move(first).take_error();
  queues.push_back(std::move(*first));
  if (!queues.front()->multi_queue() || count <= 1) return queues;
  // The name the kernel gave when none was asked for; every queue has the first one's flags,
  // since the device takes the header setting of its latest attach (a bare attach now would
  // take the header from the queues already open).
  auto real = queues.front()->name();
  if (!real.ok()) return queues;
  const bool vnet = queues.front()->vnet_header();
  while (queues.size() < count) {
    auto next = attach_with(*real, vnet, true, true);
    if (!next.ok()) break;
    queues.push_back(std::move(*next));
  }
  return queues;
}

base::Result<std::unique_ptr<TunDevice>> TunDevice::wrap(int fd) {
  std::unique_ptr<TunDevice> dev(new TunDevice(fd));
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) {
    const int e = errno;
    if (e == EBADF) dev->fd_ = -1;  // not ours to close
    return base::err(sys_error(e));
  }
  if ((ifr.ifr_flags & (IFF_TUN | IFF_NO_PI)) != (IFF_TUN | IFF_NO_PI))
    return base::err(sys_error(EINVAL));
  // Opened by someone else with the header: it stays, and the offloads are ours to ask for.
  if (ifr.ifr_flags & IFF_VNET_HDR) {
    dev->vnet_ = true;
    dev->enable_offload();
  }
  dev->multi_queue_ = (ifr.ifr_flags & IFF_MULTI_QUEUE) != 0;
  const int fdflags = ::fcntl(fd, F_GETFD);
  const int flflags = ::fcntl(fd, F_GETFL);
  if (fdflags < 0 || flflags < 0 || ::fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) < 0 ||
      ::fcntl(fd, F_SETFL, flflags | O_NONBLOCK) < 0)
    return base::err(sys_error(errno));
  return dev;
}

size_t interface_mtu(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  const int r = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  return r == 0 && ifr.ifr_mtu > 0 ? static_cast<size_t>(ifr.ifr_mtu) : 0;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> TunDevice::name() const {
  ifreq ifr{};
  if (::ioctl(fd_, TUNGETIFF, &ifr) < 0) return base::err(sys_error(errno));
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

long TunDevice::read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int TunDevice::write(std::span<const uint8_t> packet) {
  if (vnet_) {
    static const uint8_t zero[offload::kVnetHdrSize] = {};
    return write_frame(zero, packet);
  }
  iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
  return write_waiting(fd_, &iov, 1);
}

int TunDevice::write_frame(const uint8_t* header, std::span<const uint8_t> packet) {
  iovec iov[2] = {{const_cast<uint8_t*>(header), offload::kVnetHdrSize},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  return write_waiting(fd_, iov, 2);
}

}  // namespace wg
