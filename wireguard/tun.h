#pragma once
// A Linux TUN device carrying bare IP packets (no packet-information prefix). The descriptor is
// close-on-exec and non-blocking; one thread may read while another writes.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wg {

// The MTU of the interface `name`, or 0 when it cannot be read.
size_t interface_mtu(std::string_view name);

class TunDevice {
 public:
  // Attaches to the interface `name` (the kernel creates it when it is missing and we may).
  // An empty name lets the kernel choose one.
  static base::Result<std::unique_ptr<TunDevice>> attach(std::string_view name);
  // Takes ownership of an open TUN descriptor; it is closed on failure too.
  static base::Result<std::unique_ptr<TunDevice>> wrap(int fd);

  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  base::Result<std::string> name() const;
  int fd() const { return fd_; }

  // One packet, without waiting: its length, or -1 with errno set (EAGAIN: none is ready).
  long read(std::span<uint8_t> buf);
  // One packet; waits (bounded) while the device queue is full. 0 or -1 with errno set.
  int write(std::span<const uint8_t> packet);

 private:
  explicit TunDevice(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace wg
