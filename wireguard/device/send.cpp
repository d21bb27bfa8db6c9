// The send path, one per device queue, in the order a packet goes:
//
//   1. outbound_task reads what the device queue has ready, up to a batch (kBatch), into the
//      slots where it is sealed: bare packets straight there, a device with offloads hands over
//      super-packets that wg::offload::split cuts into them (SlotSink), their transport checksums
//      left pending for the thread that seals them (step 3), which reads the bytes anyway.
//   2. flush takes each packet's counter of the current session under the engine lock
//      (wg::Tunnel::reserve_send, a wg::Ticket); a packet with no usable session goes through
//      encapsulate whole, which queues it and hands out a handshake initiation. A packet that
//      waited for the session and comes out of encapsulate is sent at once, under the lock.
//   3. The batch goes to the self-delivering pipeline (DeliveringPipeline::dispatch). A small one
//      (kInlineBatch packets or fewer: a ping, an interactive flow) with nothing in flight before
//      it is sealed and sent right here, with no hand-off and no other thread woken; any other
//      goes to the crypto workers, which seal batches side by side with no lock (seal_batch,
//      wg::Tunnel::seal). A sleeping worker is woken only when more batches wait than the awake
//      ones will take.
//   4. Whichever thread finishes the oldest batch in flight, this one or a worker, sends it and
//      every finished batch after it in the order they were read, one thread at a time (the
//      SendState goes with that role): send_batch puts them on the connected socket, runs of
//      equal size as one segmented send (UDP GSO) where the kernel takes it; the packets are
//      counted in TunnelCounters.
#include "wireguard/device/send.h"

#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "wireguard/device/logging.h"
#include "wireguard/device/pipeline.h"
#include "wireguard/device/poll.h"
#include "wireguard/device/tunables.h"
#include "wireguard/device/udp.h"
#include "wireguard/messages.h"
#include "wireguard/offload.h"

namespace wg::device {
namespace {

struct OutBatch {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBatch * kSlot);
  size_t count = 0;
  std::array<size_t, kBatch> plain{};   // the packet's length
  std::array<size_t, kBatch> sealed{};  // the datagram's length; 0: nothing to send
  // The length of the tunnel packet the datagram carries: the slot's own packet, one that waited
  // for the session, or none (a handshake initiation).
  std::array<size_t, kBatch> carried{};
  std::array<wg::Ticket, kBatch> ticket{};
  // The transport checksum a split super-packet's segment still needs, completed where the packet
  // is sealed.
  std::array<wg::offload::PendingChecksum, kBatch> csum{};
  uint8_t* slot(size_t i) { return buf.data() + i * kSlot; }
};

// Puts the packets of a split super-packet into consecutive slots of the batch, moving on to a
// fresh batch when one is full.
struct SlotSink final : wg::offload::SegmentSink {
  OutBatch*& current;
  std::function<bool(OutBatch*&)> flush_full;
  bool& stopped;
  SlotSink(OutBatch*& c, std::function<bool(OutBatch*&)> f, bool& st)
      : current(c), flush_full(std::move(f)), stopped(st) {}
  std::span<uint8_t> next() override {
    if (current->count == kBatch && !flush_full(current)) {
      stopped = true;
      current = nullptr;
    }
    if (!current) return {scratch.data(), scratch.size()};  // stopped: written and forgotten
    return {current->slot(current->count) + wg::msg::data::kPayload, kReadSize};
  }
  void commit(size_t length) override { commit_pending(length, {}); }
  bool completes_checksums() const override { return true; }
  void commit_pending(size_t length, wg::offload::PendingChecksum c) override {
    if (!current) return;
    current->csum[current->count] = c;
    current->plain[current->count++] = length;
  }
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kReadSize);
};

// The checksum split() left to the sealing thread, whose next pass over the packet finds it in
// the cache.
void complete_checksum(OutBatch& b, size_t i) {
  if (!b.csum[i].pending()) return;
  wg::offload::complete_checksum({b.slot(i) + wg::msg::data::kPayload, b.plain[i]}, b.csum[i]);
  b.csum[i] = {};
}

void seal_batch(OutBatch& b) {
  for (size_t i = 0; i < b.count; ++i) {
    if (!b.ticket[i].keypair) continue;
    complete_checksum(b, i);
    uint8_t* slot = b.slot(i);
    b.sealed[i] =
        wg::Tunnel::seal(b.ticket[i], {slot + wg::msg::data::kPayload, b.plain[i]}, {slot, kSlot});
    b.ticket[i].keypair.reset();
  }
}

// Batches of at most this many packets are sealed and sent by the reading thread itself when the
// pipeline is empty: a hand-off to a worker costs more than their cryptography.
constexpr size_t kInlineBatch = 16;

// The most datagrams and bytes the kernel takes in one segmented send.
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65000;

struct SendState {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  // A control buffer must be aligned for the cmsghdr that CMSG_FIRSTHDR places at its start.
  struct alignas(cmsghdr) SegmentControl {
    std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> bytes;
    uint8_t* data() { return bytes.data(); }
    static constexpr size_t size() { return sizeof bytes; }
  };
  std::array<SegmentControl, kBatch> control{};
  std::array<size_t, kBatch> first{}, segments{};  // per message: its datagrams in `iov`
  bool gso = true;                                 // until the kernel refuses a segmented send
};

// Sends the batch's datagrams: runs of equal size (a shorter one may end a run) as one
// segmented send each, where the kernel takes it; one message per datagram otherwise.
void send_batch(TaskShared& s, OutBatch& b, SendState& st) {
  auto log = base::log::get(kTunnelTarget);
  size_t d = 0;  // datagrams
  uint64_t packets = 0, bytes = 0;
  for (size_t i = 0; i < b.count; ++i) {
    if (b.sealed[i] == 0) continue;
    st.iov[d++] = {b.slot(i), b.sealed[i]};
    if (b.carried[i] == 0) continue;
    ++packets;
    bytes += b.carried[i];
  }
  auto one_each = [&](size_t from, size_t to, size_t m) {
    for (size_t k = from; k < to; ++k, ++m) {
      st.msgs[m] = {};
      st.msgs[m].msg_hdr.msg_iov = &st.iov[k];
      st.msgs[m].msg_hdr.msg_iovlen = 1;
      st.first[m] = k;
      st.segments[m] = 1;
    }
    return m;
  };
  size_t m = 0;
  if (!st.gso) {
    m = one_each(0, d, 0);
  } else {
    for (size_t k = 0; k < d;) {
      const size_t size = st.iov[k].iov_len;
      size_t end = k + 1, total = size;
      while (end < d && end - k < kGsoMaxSegments && st.iov[end].iov_len <= size &&
             total + st.iov[end].iov_len <= kGsoMaxBytes) {
        total += st.iov[end].iov_len;
        if (st.iov[end++].iov_len < size) break;
      }
      mmsghdr& msg = st.msgs[m];
      msg = {};
      msg.msg_hdr.msg_iov = &st.iov[k];
      msg.msg_hdr.msg_iovlen = end - k;
      st.first[m] = k;
      st.segments[m] = end - k;
      if (end - k > 1) {
        msg.msg_hdr.msg_control = st.control[m].data();
        msg.msg_hdr.msg_controllen = st.control[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      ++m;
      k = end;
    }
  }
  std::vector<size_t> refused;
  int refusal = 0;
  send_all(s.socket->fd, st.msgs.data(), m, [&](size_t i, int e) {
    if (st.segments[i] > 1 && (e == EINVAL || e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      refused.push_back(i);
      refusal = e;
      return;
    }
    log->warn("UDP send error: {}", sys_error(e));
  });
  if (!refused.empty()) {
    // The kernel or the route refuses segmented sends: from now on one message per datagram.
    log->info("UDP segmentation offload refused ({}); sending datagram by datagram",
              sys_error(refusal));
    st.gso = false;
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i : refused) runs.emplace_back(st.first[i], st.first[i] + st.segments[i]);
    size_t n = 0;
    for (auto [from, to] : runs) n = one_each(from, to, n);
    send_all(s.socket->fd, st.msgs.data(), n,
             [&](size_t, int e) { log->warn("UDP send error: {}", sys_error(e)); });
  }
  s.counters->count_sent(packets, bytes);
}

}  // namespace

void outbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  pthread_setname_np(pthread_self(), "zz-tx-read");
  // The sending end, batches in the order they were read: used by whichever thread delivers (one
  // at a time), this one or a worker.
  auto st = std::make_unique<SendState>();
  st->gso = s.socket->segmentation;
  DeliveringPipeline<OutBatch> pipe(
      pipeline_depth(crypto_workers()), crypto_workers(), seal_batch,
      [&](OutBatch& sealed) { send_batch(s, sealed, *st); },
      [&](const std::function<void()>& f) {
        pthread_setname_np(pthread_self(), "zz-tx-seal");
        run_guarded(s, f);
      });
  bool first_packet = false;
  const int tun = s.device->wait_fd();
  const bool vnet = s.device->vnet_header();
  std::vector<uint8_t> frame(vnet ? wg::offload::kMaxFrame : 0);
  OutBatch* b = nullptr;
  auto note_first = [&](const uint8_t* packet, size_t n) {
    if (first_packet) return;
    first_packet = true;
    if (s.first_read && s.first_read->exchange(true)) return;  // another queue's reader had one
    log->info("TUN\u2192UDP: first packet {} bytes, IP version {}", n, packet[0] >> 4);
  };
  // Takes the batch's counters under the engine lock and hands it to the workers. A packet the
  // current session cannot take at once (no session yet, or packets waiting for one) goes
  // through the engine whole.
  auto flush = [&](OutBatch*& batch) {
    std::array<wg::Error, kBatch> errors{};
    std::array<int, kBatch> send_errors{};
    size_t failed_sends = 0;
    {
      std::lock_guard lock(s.engine->mutex);
      for (size_t i = 0; i < batch->count; ++i) {
        batch->sealed[i] = 0;
        batch->carried[i] = batch->plain[i];
        errors[i] = wg::Error::None;
        if (s.engine->tunnel.reserve_send(batch->plain[i], batch->ticket[i])) continue;
        complete_checksum(*batch, i);  // the engine may keep the packet until a session is up
        uint8_t* slot = batch->slot(i);
        const auto r = s.engine->tunnel.encapsulate(
            {slot + wg::msg::data::kPayload, batch->plain[i]}, {slot, kSlot});
        if (r.op == wg::Op::WriteToNetwork && r.carried > 0) {
          // A packet that waited for the session, handed out with this one queued behind it:
          // sent before the lock is let go, as the receive path sends the ones it releases, so
          // that the waiting packets leave in the order the engine hands them out, whichever
          // thread takes each, and before anything sealed after them.
          int e = 0;
          if (!send_one(s.socket->fd, r.data, e)) send_errors[failed_sends++] = e;
          s.counters->count_sent(1, r.carried);
          batch->carried[i] = 0;
          continue;
        }
        batch->carried[i] = r.op == wg::Op::WriteToNetwork ? r.carried : 0;
        if (r.op == wg::Op::WriteToNetwork) batch->sealed[i] = r.data.size();
        if (r.op == wg::Op::Err) errors[i] = r.error;
      }
    }
    for (size_t i = 0; i < failed_sends; ++i)
      log->warn("UDP send error: {}", sys_error(send_errors[i]));
    for (size_t i = 0; i < batch->count; ++i)
      if (errors[i] != wg::Error::None)
        log_refusal(encapsulate_refusals(), "encapsulate error", errors[i]);
    // A small batch (a ping, an interactive flow) is sealed and sent right here when nothing
    // is in flight before it.
    const bool small = batch->count <= kInlineBatch;
    pipe.dispatch(std::exchange(batch, nullptr), small);
  };
  auto acquire = [&]() {
    OutBatch* fresh = pipe.acquire();
    if (fresh) fresh->count = 0;
    return fresh;
  };
  // A full batch in the middle of a super-packet: sent on, and a fresh one for the rest.
  auto acquire_after_flush = [&](OutBatch*& batch) {
    flush(batch);
    batch = acquire();
    return batch != nullptr;
  };

  // Reads first and waits only when the device has nothing, so a busy tunnel makes no poll per
  // batch; a cancellation seen beside ready packets wins the same coin toss as in the wait.
  bool idle = true;
  for (;;) {
    if (idle) {
      if (wait(tun, *s.cancel, -1) == Woke::Cancelled) break;
    } else if (s.cancel->is_cancelled() && coin()) {
      break;
    }
    if (!b && !(b = acquire())) break;
    // Take what the device has ready, up to a batch, into the slots where it is sealed: bare
    // packets straight there, super-packets split into them (a full batch goes on its way and a
    // fresh one takes the rest).
    size_t taken = 0;
    int read_error = 0;
    bool stopped = false;
    while (b->count < kBatch) {
      if (!vnet) {
        uint8_t* at = b->slot(b->count) + wg::msg::data::kPayload;
        const long n = s.device->read({at, kReadSize});
        if (n < 0) {
          if (errno != EAGAIN) read_error = errno;
          break;
        }
        if (n == 0) break;
        note_first(at, static_cast<size_t>(n));
        b->csum[b->count] = {};
        b->plain[b->count++] = static_cast<size_t>(n);
        ++taken;
        continue;
      }
      const long n = s.device->read(frame);
      if (n < 0) {
        if (errno != EAGAIN) read_error = errno;
        break;
      }
      if (n == 0) break;
      SlotSink sink{b, acquire_after_flush, stopped};
      size_t segments = 0;
      if (const char* why =
              wg::offload::split({frame.data(), static_cast<size_t>(n)}, kReadSize, sink, segments))
        log->debug("TUN read: frame of {} bytes dropped: {}", n, why);
      if (stopped) break;
      if (segments && b->count)
        note_first(b->slot(b->count - 1) + wg::msg::data::kPayload, b->plain[b->count - 1]);
      taken += segments;
    }
    if (stopped) break;
    idle = taken == 0;
    if (b->count > 0) flush(b);
    if (read_error) {
      if (s.cancel->is_cancelled()) break;
      log->warn("TUN read error: {}", sys_error(read_error));
      backoff(*s.cancel);
    }
  }
  if (b) pipe.release(b);
  log->debug("TUN\u2192UDP task exiting");
}

}  // namespace wg::device
