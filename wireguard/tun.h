#pragma once
// A Linux TUN device carrying IP packets (no packet-information prefix), or one queue of a
// multi-queue device. The descriptor is close-on-exec and non-blocking; one thread may read
// while another writes. Where the kernel
// allows it the device carries a virtio-net header before each packet and hands over TCP and
// UDP super-packets (segmentation offload); without it, bare packets.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wg {

// The MTU of the interface `name`, or 0 when it cannot be read.
size_t interface_mtu(std::string_view name);

class TunDevice {
 public:
  // Attaches to the interface `name` (the kernel creates it when it is missing and we may).
  // An empty name lets the kernel choose one. With `offload` the device is asked for the
  // virtio-net header and segmentation offloads, and falls back to bare packets when refused.
  static base::Result<std::unique_ptr<TunDevice>> attach(std::string_view name,
                                                         bool offload = true);
  // Up to `count` queues of the interface `name`, each its own descriptor: a multi-queue
  // attach first (the kernel then spreads outgoing flows over the queues), a single queue
  // where the device refuses it (one made without multi-queue support). A queue the kernel
  // refuses after the first ends the list; the first one's error is the result's.
  static base::Result<std::vector<std::unique_ptr<TunDevice>>> attach_queues(std::string_view name,
                                                                             size_t count,
                                                                             bool offload = true);
  // Takes ownership of an open TUN descriptor; it is closed on failure too.
  static base::Result<std::unique_ptr<TunDevice>> wrap(int fd);

  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  base::Result<std::string> name() const;
  int fd() const { return fd_; }

  // Each read and write starts with a virtio-net header (offload::kVnetHdrSize bytes).
  bool vnet_header() const { return vnet_; }
  // The kernel takes and gives TCP super-packets: writes may merge segments.
  bool tcp_offload() const { return tso_; }
  // One queue of a multi-queue device.
  bool multi_queue() const { return multi_queue_; }

  // One read, without waiting: its length, or -1 with errno set (EAGAIN: none is ready). With
  // the virtio-net header the bytes are the header and a packet, possibly a super-packet.
  long read(std::span<uint8_t> buf);
  // One packet; waits (bounded) while the device queue is full. 0 or -1 with errno set. With the
  // virtio-net header a zero header goes before it.
  int write(std::span<const uint8_t> packet);
  // With the virtio-net header: the header, then the packet (possibly a super-packet).
  int write_frame(const uint8_t* header, std::span<const uint8_t> packet);

 private:
  explicit TunDevice(int fd) : fd_(fd) {}
  static base::Result<std::unique_ptr<TunDevice>> attach_with(std::string_view name, bool offload,
                                                              bool multi_queue, bool exact);
  void enable_offload();
  int fd_;
  bool vnet_ = false;
  bool tso_ = false;
  bool multi_queue_ = false;
};

}  // namespace wg
