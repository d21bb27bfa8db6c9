#pragma once
// The sizes and counts the packet threads run with: fixed batch and buffer sizes, and the
// thread and queue counts that follow the machine (or the environment).
#include <cstddef>

namespace wg::device {

inline constexpr size_t kBatch = 64;  // packets or datagrams moved per wake-up
inline constexpr size_t kReadSize = 2048;
inline constexpr size_t kEngineOut = 2048 + 64;
// Room for a transport message around a packet read at msg::data::kPayload: its header, the
// largest read, padding and tag.
inline constexpr size_t kSlot = kEngineOut;

// Each packet task moves its packets through an ordered pipeline: the task thread reads a batch
// and takes its counters under the engine lock, `crypto_workers()` threads seal or open batches
// side by side, and they come back in order. Outbound, the thread that finishes the oldest batch
// sends it (a small batch with nothing in flight is sealed and sent by the reading thread
// itself); inbound, whichever worker opens the oldest batch in flight commits it in the engine
// and writes it (or hands it to the writing lanes), in order. With several device queues the
// inbound task has a writing lane (a thread) per queue. Helper threads end with their task.
// ZZ_TUNNEL_WORKERS (0-16) sets it.
size_t crypto_workers();

// How many device queues a tunnel asks for: one on a machine of two cores or fewer, more with
// more cores, so that several flows use several cores. ZZ_TUNNEL_QUEUES (1-16) sets it.
size_t tun_queues();

// Batches in flight in one pipeline.
inline size_t pipeline_depth(size_t workers) {
  return 2 * workers + 2;
}

}  // namespace wg::device
