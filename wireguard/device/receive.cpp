// The receive path, in the order a datagram goes:
//
//   1. inbound_task receives what the socket has ready (recvmmsg) straight into a batch's own
//      receive area (InBatch), where it stays until written: with UDP_GRO on, a message may hold
//      many datagrams of one sender, and gro_split only finds where each lies in it; nothing is
//      copied. What goes past a slot (kReadSize) is cut off, as a plain receive would, and fails
//      its tag.
//   2. Under the engine lock, each transport message's keypair is found and its counter checked
//      against the replay window (wg::Tunnel::reserve_open); after any other message (a handshake
//      response, a cookie reply) the rest of the batch goes whole to decapsulate.
//   3. The pipeline's crypto workers open batches side by side with no lock (open_batch,
//      wg::Tunnel::open), in place; a bad tag marks the datagram refused. A small batch (a ping)
//      with nothing else in flight is opened, and delivered, by the receiving thread itself,
//      without a hand-off.
//   4. Whichever thread finishes the oldest batch in flight delivers it, and every done batch
//      behind it, in arrival order (ReceivePipeline, receive_lanes.h): under the lock it commits
//      each counter only after authentication (wg::Tunnel::commit_open) or decapsulates the
//      datagram whole (collect_decapsulate); what the engine put in its own buffer is copied into
//      the batch (collect_committed); what is for the network (a handshake answer, packets that
//      waited for the session) is sent on the socket at once, the lock still held, so that
//      nothing sealed after them goes out before them.
//   5. The IP packets are written to the device from the batch (QueueWriter, coalesced where the
//      device takes offloads). With several queues each inner flow keeps to one writing lane
//      (FlowLanes, WriteLanes), a lane a queue, so that several flows are written, and taken in by
//      the kernel, on several cores while each flow keeps its order; an idle lane takes a small
//      share, or the only share while the other lanes are idle, from the delivering thread without
//      a wake-up. The batch is given back when every lane has written its share; the packets are
//      counted in TunnelCounters.
#include "wireguard/device/receive.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "wireguard/device/decap.h"
#include "wireguard/device/gro.h"
#include "wireguard/device/logging.h"
#include "wireguard/device/poll.h"
#include "wireguard/device/queue_writers.h"
#include "wireguard/device/receive_lanes.h"
#include "wireguard/device/tunables.h"
#include "wireguard/device/udp.h"
#include "wireguard/messages.h"

namespace wg::device {
namespace {

uint8_t ip_version(std::span<const uint8_t> p) {
  return p.empty() ? 0 : p[0] >> 4;
}

// Up to this many datagrams the receiving thread opens a batch itself, when nothing else is in
// flight (a ping, a lone acknowledgement): it then commits and writes that batch alone.
constexpr size_t kInlineOpen = 4;

// One receive's worth of datagrams, in the memory the socket received them into. With UDP_GRO on,
// one message may hold many datagrams of one sender, 64 KiB in all; the area is allocated but not
// touched up front, so only what the traffic fills is resident.
struct InBatch {
  static constexpr size_t kCoalesced = 65536;
  static constexpr size_t kCoalescedMessages = 4;

  explicit InBatch(bool with_gro)
      : gro(with_gro),
        messages(gro ? kCoalescedMessages : kBatch),
        size(gro ? kCoalesced : kReadSize),
        area(std::make_unique_for_overwrite<uint8_t[]>(messages * size)),
        msgs(messages),
        iov(messages),
        control(gro ? messages : 0) {
    grow(kBatch);
  }

  // Message count like recvmmsg, without waiting; `count` is then 0 until split().
  int receive(int fd) {
    count = 0;
    for (size_t i = 0; i < messages; ++i) {
      iov[i] = {area.get() + i * size, size};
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
  // Finds the datagrams of the `n` messages received, in the order they came.
  void split(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const GroSplit s = gro_split(msgs[i].msg_len, gro ? gro_segment_size(msgs[i].msg_hdr) : 0);
      uint8_t* at = area.get() + i * size;
      for (size_t k = 0; k < s.count; ++k) {
        if (count == data.size()) grow(2 * count);
        data[count] = at + s.offset(k);
        // As a plain receive would: what goes past a slot is cut off (and fails its tag).
        len[count] = std::min(s.size(k), kReadSize);
        ++count;
      }
    }
  }
  void grow(size_t n) {
    data.resize(n);
    len.resize(n);
    status.resize(n);
    opened.resize(n);
    ticket.resize(n);
  }
  std::span<uint8_t> datagram(size_t i) { return {data[i], len[i]}; }

  const bool gro;
  const size_t messages, size;
  std::unique_ptr<uint8_t[]> area;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> control;

  // The datagrams: where each lies in `area` and its length, and
  size_t count = 0;
  std::vector<uint8_t*> data;
  std::vector<size_t> len;
  // None: a transport message with its ticket; WrongPacketType: to be decapsulated whole, in
  // order, by the deliverer; anything else: refused before decryption.
  std::vector<wg::Error> status;
  std::vector<uint8_t> opened;
  std::vector<wg::Ticket> ticket;
  // What the engine set free beside the packets decrypted in place; it lives with the batch
  // until every packet is written.
  DecapActions actions;
  // With several device queues: each lane's packets, and how many lanes are still writing.
  std::vector<std::vector<std::span<const uint8_t>>> shares;
  std::atomic<size_t> writers_left{0};
};

void open_batch(InBatch& b) {
  for (size_t i = 0; i < b.count; ++i)
    if (b.status[i] == wg::Error::None) b.opened[i] = wg::Tunnel::open(b.ticket[i], b.datagram(i));
}

// A packet for the device: bytes in the batch itself (decrypted in place) or in the collected
// actions.
struct InOutput {
  const uint8_t* direct;  // null: actions entry `index`
  size_t index;
  size_t length;
};

// Stages 4 and 5 for one batch, in arrival order and one batch at a time (whichever thread the
// pipeline has deliver it): commits each datagram in the engine under its lock (the replay window,
// the session confirmation, and what a message sets free), sends what is for the network and
// writes the packets to the device or hands them to the lanes.
class Deliverer {
 public:
  Deliverer(const TaskShared& s, WriteLanes<InBatch>* lanes, std::function<void(InBatch*)> release)
      : s_(s),
        lanes_(lanes),
        release_(std::move(release)),
        direct_(s, s.device),
        flows_(lanes ? lanes->size() : 1) {}

  void operator()(InBatch& b) {
    DecapActions& actions = b.actions;
    actions.clear();
    outputs_.clear();
    send_errors_.clear();
    refused_.assign(b.count, wg::Error::None);
    {
      std::lock_guard lock(s_.engine->mutex);
      auto& engine = s_.engine->tunnel;
      for (size_t i = 0; i < b.count; ++i) {
        std::span<uint8_t> d = b.datagram(i);
        const size_t before = actions.actions().size();
        if (b.status[i] == wg::Error::WrongPacketType) {
          collect_decapsulate(engine, d, decap_buf_, *s_.counters, actions);
        } else if (b.status[i] != wg::Error::None) {
          refused_[i] = b.status[i];
        } else if (!b.opened[i]) {
          refused_[i] = wg::Error::InvalidAeadTag;
        } else {
          auto plain = d.subspan(wg::msg::data::kPayload, d.size() - wg::msg::data::kOverhead);
          auto r = engine.commit_open(b.ticket[i], plain, decap_buf_);
          if (auto in_place =
                  collect_committed(engine, r, plain, decap_buf_, *s_.counters, actions))
            outputs_.push_back({in_place->data(), 0, in_place->size()});
        }
        for (size_t k = before; k < actions.actions().size(); ++k) {
          const DecapAction& a = actions.actions()[k];
          if (a.kind == DecapAction::WriteToTun) {
            outputs_.push_back({nullptr, k, 0});
            continue;
          }
          // For the network (a handshake answer, or a packet that waited for the session, with
          // the counter it just took): sent before the lock is let go. Once the waiting packets
          // are out of the engine, the send path seals the ones behind them with no lock held;
          // sent later, from here, a flow's first packets would go out after its next ones.
          int e = 0;
          if (!send_one(s_.socket->fd, actions.bytes(a), e)) send_errors_.push_back(e);
          s_.counters->count_sent(a.carried ? 1 : 0, a.carried);
        }
        b.ticket[i].keypair.reset();
      }
    }
    for (const int e : send_errors_)
      base::log::get(kTunnelTarget)->warn("UDP send error (handshake): {}", sys_error(e));
    for (size_t i = 0; i < b.count; ++i)
      if (refused_[i] != wg::Error::None)
        log_refusal(decapsulate_refusals(), "decapsulate error", refused_[i]);
    packets_.clear();
    for (const InOutput& o : outputs_) {
      packets_.push_back(o.direct ? std::span<const uint8_t>{o.direct, o.length}
                                  : actions.bytes(actions.actions()[o.index]));
      if (!first_packet_) {
        first_packet_ = true;
        base::log::get(kTunnelTarget)
            ->info("UDP\u2192TUN: first decrypted packet {} bytes, IP version {}",
                   packets_.back().size(), ip_version(packets_.back()));
      }
    }
    if (!lanes_) {
      direct_.write(packets_);
      release_(&b);
      return;
    }
    // Each flow to its lane; the lanes give the batch back once all have written.
    const size_t n = lanes_->size();
    b.shares.resize(n);
    for (auto& share : b.shares) share.clear();
    got_share_.assign(n, 0);
    for (const auto& p : packets_) {
      const size_t l = flows_.route(p, [&](size_t lane) { return lanes_->written(lane); });
      b.shares[l].push_back(p);
      got_share_[l] = 1;
    }
    flows_.batch_done(got_share_);
    lanes_->dispatch(&b);
  }

 private:
  const TaskShared& s_;
  WriteLanes<InBatch>* lanes_;
  std::function<void(InBatch*)> release_;
  QueueWriter direct_;
  FlowLanes flows_;
  std::vector<uint8_t> decap_buf_ = std::vector<uint8_t>(kEngineOut);
  std::vector<InOutput> outputs_;
  std::vector<int> send_errors_;
  std::vector<wg::Error> refused_;
  std::vector<std::span<const uint8_t>> packets_;
  std::vector<uint8_t> got_share_;
  bool first_packet_ = false;
};

// The stages after the socket, ended in the one safe order on every way out of the task: the
// pipeline's workers (which deliver into the lanes) first, then the lanes (which give batches
// back to the pipeline).
struct Stages {
  std::optional<WriteLanes<InBatch>> lanes;
  std::optional<Deliverer> deliverer;
  std::optional<ReceivePipeline<InBatch>> pipe;
  ~Stages() {
    if (pipe) pipe->stop();
    lanes.reset();
    pipe.reset();
  }
};

}  // namespace

void inbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  const int sock = s.socket->fd;
  const bool gro = enable_udp_gro(sock);
  log->debug("UDP receive: {}", gro ? "coalesced datagrams (GRO)" : "datagram by datagram");
  const size_t workers = crypto_workers();
  // Beside the pipeline's own depth, two batches a lane: a batch stays out until its slowest lane
  // has written, and the socket should not wait for that.
  const size_t depth = pipeline_depth(workers) + 2 * std::max<size_t>(s.queues.size(), 1);
  std::vector<std::unique_ptr<InBatch>> batches;
  for (size_t i = 0; i < depth; ++i) batches.push_back(std::make_unique<InBatch>(gro));

  Stages st;
  if (!s.queues.empty())
    st.lanes.emplace(
        s, [&st](InBatch* b) { st.pipe->release(b); },
        [&st] {
          if (st.pipe) st.pipe->halt();
        });
  st.deliverer.emplace(s, st.lanes ? &*st.lanes : nullptr,
                       [&st](InBatch* b) { st.pipe->release(b); });
  st.pipe.emplace(
      std::move(batches), workers, open_batch, [&st](InBatch& b) { (*st.deliverer)(b); },
      [&](const std::function<void()>& f) { run_guarded(s, f); });
  ReceivePipeline<InBatch>& pipe = *st.pipe;

  // Takes the batch's lookups and hands it on. Only the lookups here: after a handshake message
  // the rest of the batch is decapsulated whole by the deliverer, in order, since that message
  // may make the keypair they need.
  auto submit = [&](InBatch* b) {
    {
      std::lock_guard lock(s.engine->mutex);
      bool whole = false;
      for (size_t i = 0; i < b->count; ++i) {
        b->opened[i] = false;
        if (whole) {
          b->status[i] = wg::Error::WrongPacketType;
          continue;
        }
        b->status[i] = s.engine->tunnel.reserve_open(b->datagram(i), b->ticket[i]);
        whole = b->status[i] == wg::Error::WrongPacketType;
      }
    }
    pipe.dispatch(b, b->count <= kInlineOpen);
  };

  InBatch* b = nullptr;
  bool idle = true;  // as in the outbound task: wait only when the socket had nothing
  for (;;) {
    if (idle) {
      if (wait(sock, *s.cancel, -1) == Woke::Cancelled) break;
    } else if (s.cancel->is_cancelled() && coin()) {
      break;
    }
    if (!b && !(b = pipe.acquire())) break;  // the pipeline has stopped
    const int n = b->receive(sock);
    idle = n <= 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      const int e = errno;
      if (s.cancel->is_cancelled()) break;
      log->warn("UDP recv error: {}", sys_error(e));
      backoff(*s.cancel);
      continue;
    }
    b->split(static_cast<size_t>(n));
    // What came together goes on together: a part batch is not held back for more.
    if (b->count > 0) submit(std::exchange(b, nullptr));
  }
  if (b) pipe.release(b);
  log->debug("UDP\u2192TUN task exiting");
}

}  // namespace wg::device
