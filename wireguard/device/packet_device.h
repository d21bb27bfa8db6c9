#pragma once
// What the packet threads read IP packets from and write them to: one queue of a TUN device, or
// anything else that carries one packet a read or write (a datagram socket pair in the tests).
// Reads never wait; the thread waits on `wait_fd()` becoming readable instead.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/tun.h"

namespace wg::device {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // A descriptor that polls readable when a read would give something.
  virtual int wait_fd() const = 0;
  // One read, without waiting: its length, or -1 with errno set (EAGAIN: none is ready). With
  // the virtio-net header the bytes are the header and a packet, possibly a super-packet.
  virtual long read(std::span<uint8_t> buf) = 0;
  // One packet: 0 or -1 with errno set. With the virtio-net header a zero header goes before it.
  virtual int write(std::span<const uint8_t> packet) = 0;

  // The offload capability: each read and write starts with a virtio-net header
  // (offload::kVnetHdrSize bytes), and the device takes and gives TCP super-packets.
  virtual bool vnet_header() const { return false; }
  virtual bool tcp_offload() const { return false; }
  // With the virtio-net header: the header, then the packet (possibly a super-packet).
  virtual int write_frame(const uint8_t* header, std::span<const uint8_t> packet);
};

// One queue of a TUN device.
class TunQueue final : public PacketDevice {
 public:
  explicit TunQueue(std::shared_ptr<wg::TunDevice> tun) : tun_(std::move(tun)) {}
  int wait_fd() const override { return tun_->fd(); }
  long read(std::span<uint8_t> buf) override { return tun_->read(buf); }
  int write(std::span<const uint8_t> packet) override { return tun_->write(packet); }
  bool vnet_header() const override { return tun_->vnet_header(); }
  bool tcp_offload() const override { return tun_->tcp_offload(); }
  int write_frame(const uint8_t* header, std::span<const uint8_t> packet) override {
    return tun_->write_frame(header, packet);
  }

 private:
  std::shared_ptr<wg::TunDevice> tun_;
};

// Every queue of a TUN device as packet devices.
std::vector<std::shared_ptr<PacketDevice>> tun_queues_of(
    const std::vector<std::shared_ptr<wg::TunDevice>>& queues);

// One end of a datagram or sequenced-packet socket pair (socketpair(AF_UNIX, SOCK_DGRAM)), one
// packet a datagram, no offloads; it owns the descriptor. Writes wait while the other end's
// queue is full, as a TUN write does (but without bound).
class SocketPacketDevice final : public PacketDevice {
 public:
  explicit SocketPacketDevice(int fd) : fd_(fd) {}
  ~SocketPacketDevice() override;
  SocketPacketDevice(const SocketPacketDevice&) = delete;
  SocketPacketDevice& operator=(const SocketPacketDevice&) = delete;
  int wait_fd() const override { return fd_; }
  long read(std::span<uint8_t> buf) override;
  int write(std::span<const uint8_t> packet) override;

 private:
  int fd_;
};

}  // namespace wg::device
