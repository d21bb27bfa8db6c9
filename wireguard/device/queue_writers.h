#pragma once
// The receive path's writes to the device: one writer a queue (the writing lanes that share a
// batch's packets out among the queues by flow are in receive_lanes.h).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/device/task.h"
#include "wireguard/offload.h"

namespace wg::device {

// Writes decrypted packets to one queue of the device, in order. Consecutive segments of one
// TCP flow go as one super-packet where the device takes them; each still counts as the one IP
// packet it is, whether or not the write went through.
class QueueWriter {
 public:
  QueueWriter(const TaskShared& s, std::shared_ptr<PacketDevice> device)
      : counters_(s.counters), device_(std::move(device)), merge_(device_->tcp_offload()) {}

  void write(std::span<const std::span<const uint8_t>> packets);

 private:
  std::shared_ptr<TunnelCounters> counters_;
  std::shared_ptr<PacketDevice> device_;
  bool merge_;
  std::vector<wg::offload::Frame> frames_;
  std::vector<uint8_t> arena_;
};

}  // namespace wg::device
