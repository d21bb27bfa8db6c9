// The receive path, in the order a datagram goes:
//
//   1. inbound_task receives what the socket has ready (Receiver, recvmmsg); with UDP_GRO on, a
//      message may hold many datagrams of one sender, which gro_split cuts apart, and `place`
//      puts each into the next slot of a batch (kBatch) in the order they came.
//   2. submit looks up each transport message's keypair and checks its counter against the
//      replay window under the engine lock (wg::Tunnel::reserve_open); after any other message
//      (a handshake response, a cookie reply) the rest of the batch goes whole to decapsulate.
//   3. The pipeline's crypto workers open batches side by side with no lock (open_batch,
//      wg::Tunnel::open); a bad tag marks the datagram refused.
//   4. deliver_batches takes the batches back in arrival order and, under the lock, commits each
//      counter only after authentication (wg::Tunnel::commit_open) or decapsulates the datagram
//      whole (collect_decapsulate); what is for the network (a handshake answer, packets that
//      waited for the session) is sent on the socket at once.
//   5. The IP packets are written to the device (QueueWriter, coalesced where the device takes
//      offloads), by one writing thread a queue when there are several (QueueWriters, by flow),
//      and counted in TunnelCounters.
#include "wireguard/device/receive.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "wireguard/device/decap.h"
#include "wireguard/device/gro.h"
#include "wireguard/device/logging.h"
#include "wireguard/device/pipeline.h"
#include "wireguard/device/poll.h"
#include "wireguard/device/queue_writers.h"
#include "wireguard/device/tunables.h"
#include "wireguard/device/udp.h"
#include "wireguard/messages.h"

namespace wg::device {
namespace {

uint8_t ip_version(std::span<const uint8_t> p) {
  return p.empty() ? 0 : p[0] >> 4;
}

struct InBatch {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBatch * kReadSize);
  size_t count = 0;
  std::array<size_t, kBatch> len{};
  // None: a transport message with its ticket; WrongPacketType: to be decapsulated whole, in
  // order, by the consumer; anything else: refused before decryption.
  std::array<wg::Error, kBatch> status{};
  std::array<bool, kBatch> opened{};
  std::array<wg::Ticket, kBatch> ticket{};
  // What the engine set free beside the packets decrypted in place; it lives with the batch
  // until every packet is written.
  DecapActions actions;
  // With several device queues: each queue's packets, and how many queues are still writing.
  std::vector<std::vector<std::span<const uint8_t>>> shares;
  std::atomic<size_t> writers_left{0};
  uint8_t* slot(size_t i) { return buf.data() + i * kReadSize; }
};

// Datagrams as the socket hands them over, before they are put into a batch's slots. With
// UDP_GRO on, one message may hold many datagrams of one sender, 64 KiB in all; the room for them
// is allocated but not touched up front, so only what the traffic fills is resident.
struct Receiver {
  static constexpr size_t kCoalesced = 65536;
  static constexpr size_t kCoalescedMessages = 32;
  explicit Receiver(bool with_gro)
      : gro(with_gro),
        messages(gro ? kCoalescedMessages : kBatch),
        size(gro ? kCoalesced : kReadSize),
        buf(std::make_unique_for_overwrite<uint8_t[]>(messages * size)) {}
  // Datagram count like recvmmsg; without waiting.
  int receive(int fd) {
    for (size_t i = 0; i < messages; ++i) {
      iov[i] = {message(i), size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro) {
        msgs[i].msg_hdr.msg_control = control[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
      }
    }
    return recvmmsg(fd, msgs.data(), static_cast<unsigned>(messages), MSG_DONTWAIT, nullptr);
  }
  uint8_t* message(size_t i) { return buf.get() + i * size; }

  const bool gro;
  const size_t messages, size;
  std::unique_ptr<uint8_t[]> buf;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kCoalescedMessages> control{};
};

void open_batch(InBatch& b) {
  for (size_t i = 0; i < b.count; ++i)
    if (b.status[i] == wg::Error::None)
      b.opened[i] = wg::Tunnel::open(b.ticket[i], {b.slot(i), b.len[i]});
}

// One thing the consumer of the inbound pipeline carries out: bytes in the batch itself (a
// packet decrypted in place) or in the collected actions.
struct InOutput {
  DecapAction::Kind kind;
  const uint8_t* direct;  // null: actions entry `index`
  size_t index;
  size_t length;
};

// Stages 4 and 5: takes the opened batches back in arrival order, commits each datagram in the
// engine under its lock (the replay window, the session confirmation, and what a message sets
// free), sends what is for the network and writes the packets to the device.
void deliver_batches(const TaskShared& s, OrderedPipeline<InBatch>& pipe,
                     QueueWriters<InBatch>& writers) {
  auto log = base::log::get(kTunnelTarget);
  std::vector<uint8_t> decap_buf(kEngineOut);
  std::vector<InOutput> outputs;
  std::vector<std::span<const uint8_t>> packets;
  QueueWriter direct(s, s.device);
  bool first_packet = false;
  while (InBatch* b = pipe.next()) {
    DecapActions& actions = b->actions;
    actions.clear();
    outputs.clear();
    std::array<wg::Error, kBatch> refused{};
    {
      // Commits in arrival order: the replay window, the session confirmation, and what a
      // message sets free.
      std::lock_guard lock(s.engine->mutex);
      auto& engine = s.engine->tunnel;
      for (size_t i = 0; i < b->count; ++i) {
        refused[i] = wg::Error::None;
        std::span<uint8_t> d{b->slot(i), b->len[i]};
        const size_t before = actions.actions().size();
        if (b->status[i] == wg::Error::WrongPacketType) {
          collect_decapsulate(engine, d, decap_buf, *s.counters, actions);
        } else if (b->status[i] != wg::Error::None) {
          refused[i] = b->status[i];
        } else if (!b->opened[i]) {
          refused[i] = wg::Error::InvalidAeadTag;
        } else {
          auto plain = d.subspan(wg::msg::data::kPayload, d.size() - wg::msg::data::kOverhead);
          auto r = engine.commit_open(b->ticket[i], plain, decap_buf);
          if (auto in_place = collect_committed(engine, r, plain, decap_buf, *s.counters, actions))
            outputs.push_back({DecapAction::WriteToTun, in_place->data(), 0, in_place->size()});
        }
        for (size_t k = before; k < actions.actions().size(); ++k)
          outputs.push_back({actions.actions()[k].kind, nullptr, k, 0});
        b->ticket[i].keypair.reset();
      }
    }
    for (size_t i = 0; i < b->count; ++i)
      if (refused[i] != wg::Error::None)
        log_refusal(decapsulate_refusals(), "decapsulate error", refused[i]);
    auto bytes_of = [&](const InOutput& o) {
      return o.direct ? std::span<const uint8_t>{o.direct, o.length}
                      : actions.bytes(actions.actions()[o.index]);
    };
    packets.clear();
    for (const InOutput& o : outputs) {
      if (o.kind != DecapAction::WriteToTun) {
        int e = 0;
        if (!send_one(s.socket->fd, bytes_of(o), e))
          log->warn("UDP send error (handshake): {}", sys_error(e));
        const size_t carried = actions.actions()[o.index].carried;
        s.counters->count_sent(carried ? 1 : 0, carried);
        continue;
      }
      packets.push_back(bytes_of(o));
      if (!first_packet) {
        first_packet = true;
        log->info("UDP\u2192TUN: first decrypted packet {} bytes, IP version {}",
                  packets.back().size(), ip_version(packets.back()));
      }
    }
    // With one queue the packets are written here; with several, each queue's thread
    // writes its share and the batch comes back when all are done.
    if (writers.size() == 0) {
      direct.write(packets);
      pipe.release(b);
    } else {
      writers.dispatch(b, packets);
    }
  }
}

}  // namespace

void inbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  OrderedPipeline<InBatch> pipe(pipeline_depth(crypto_workers()), crypto_workers(), open_batch,
                                [&](const std::function<void()>& f) { run_guarded(s, f); });
  const int sock = s.socket->fd;
  QueueWriters<InBatch> writers(s, pipe);
  ConsumerThread<OrderedPipeline<InBatch>> consumer{
      pipe, std::thread([&] {
        run_guarded(s, [&] { deliver_batches(s, pipe, writers); });
        pipe.halt();
      })};
  Receiver rx(enable_udp_gro(sock));
  log->debug("UDP receive: {}", rx.gro ? "coalesced datagrams (GRO)" : "datagram by datagram");
  InBatch* b = nullptr;
  // Takes the batch's lookups and hands it to the workers. Only the lookups here: after a
  // handshake message the rest of the batch is decapsulated whole by the consumer, in order,
  // since that message may make the keypair they need.
  auto submit = [&] {
    {
      std::lock_guard lock(s.engine->mutex);
      bool whole = false;
      for (size_t i = 0; i < b->count; ++i) {
        b->opened[i] = false;
        if (whole) {
          b->status[i] = wg::Error::WrongPacketType;
          continue;
        }
        b->status[i] = s.engine->tunnel.reserve_open({b->slot(i), b->len[i]}, b->ticket[i]);
        whole = b->status[i] == wg::Error::WrongPacketType;
      }
    }
    pipe.submit(std::exchange(b, nullptr));
  };
  // Puts one datagram into the next slot, in the order the datagrams came; a full batch goes on
  // its way at once. False once the pipeline has stopped.
  auto place = [&](const uint8_t* data, size_t len) {
    if (!b) {
      if (!(b = pipe.acquire())) return false;
      b->count = 0;
    }
    // As a plain receive would: what goes past a slot is cut off (and fails its tag).
    len = std::min(len, kReadSize);
    std::memcpy(b->slot(b->count), data, len);
    b->len[b->count++] = len;
    if (b->count == kBatch) submit();
    return true;
  };

  bool idle = true;  // as in the outbound task: wait only when the socket had nothing
  bool stopped = false;
  while (!stopped) {
    if (idle) {
      if (wait(sock, *s.cancel, -1) == Woke::Cancelled) break;
    } else if (s.cancel->is_cancelled() && coin()) {
      break;
    }
    const int n = rx.receive(sock);
    idle = n <= 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      const int e = errno;
      if (s.cancel->is_cancelled()) break;
      log->warn("UDP recv error: {}", sys_error(e));
      backoff(*s.cancel);
      continue;
    }
    for (int i = 0; i < n && !stopped; ++i) {
      const GroSplit split =
          gro_split(rx.msgs[i].msg_len, rx.gro ? gro_segment_size(rx.msgs[i].msg_hdr) : 0);
      const uint8_t* at = rx.message(static_cast<size_t>(i));
      for (size_t k = 0; k < split.count && !stopped; ++k)
        stopped = !place(at + split.offset(k), split.size(k));
    }
    // What came together goes on together: a part batch is not held back for more.
    if (!stopped && b && b->count > 0) submit();
  }
  if (b) pipe.release(b);
  log->debug("UDP\u2192TUN task exiting");
}

}  // namespace wg::device
