#pragma once
// The flow hash that spreads packets over the device queues.
#include <cstddef>
#include <cstdint>
#include <span>

namespace wg::device {

// Which of `count` queues a packet read from or written to the device belongs to: a hash of its
// addresses, protocol and (TCP and UDP, unless a fragment) ports, so that the packets of one flow
// keep to one queue and so to their order. Anything too short to parse goes to queue 0.
size_t flow_queue(std::span<const uint8_t> packet, size_t count);

}  // namespace wg::device
