/*
 * Turns a run of packets into frames, merged or one a packet, then writes each frame and counts
 * the packets it covers.
 */
#include "wireguard/device/queue_writers.h"

#include <cerrno>

#include "wireguard/device/logging.h"

namespace wg::device {

void QueueWriter::write(std::span<const std::span<const uint8_t>> packets) {
  if (merge_) {
    wg::offload::coalesce(packets, frames_, arena_);
  } else {
    frames_.clear();
    for (size_t i = 0; i < packets.size(); ++i)
      frames_.push_back({{}, i, 1, false, 0, packets[i].size()});
  }
  for (const wg::offload::Frame& f : frames_) {
    int r = 0;
    if (f.merged) {
      uint8_t hdr[wg::offload::kVnetHdrSize];
      f.hdr.write(hdr);
      r = device_->write_frame(hdr, {arena_.data() + f.offset, f.length});
    } else {
      r = device_->write(packets[f.first]);
    }
    // A failed frame is logged and the loop goes on to the next.
    if (r != 0) base::log::get(kTunnelTarget)->warn("TUN write error: {}", sys_error(errno));
    uint64_t bytes = 0;
    // Sums the original packets, not the frame, since merging keeps only one set of headers: three
    // of 1400 bytes count as 4200.
    for (size_t k = f.first; k < f.first + f.count; ++k) bytes += packets[k].size();
    counters_->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    counters_->rx_packets.fetch_add(f.count, std::memory_order_relaxed);
  }
}

}  // namespace wg::device
