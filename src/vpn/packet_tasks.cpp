#include "src/vpn/packet_tasks.h"

#include "src/vpn/net.h"
#include "src/vpn/packet_pipeline.h"
#include "wireguard/messages.h"
#include "wireguard/offload.h"

#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>

namespace zz::vpn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 64;  // packets or datagrams moved per wake-up
constexpr size_t kReadSize = 2048;
constexpr size_t kEngineOut = 2048 + 64;
constexpr auto kTimerPeriod = std::chrono::milliseconds(250);
constexpr auto kStatsPeriod = std::chrono::seconds(30);
constexpr auto kMinEngineWait = std::chrono::milliseconds(1);
constexpr int kRetryBackoffMs = 10;

enum class Woke { Cancelled, Ready, Timeout };

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng() & 1;
}

// Waits for the cancellation and for `fd` (or only for the time-out when fd < 0). When both are
// ready, a fair coin decides which one is seen.
Woke wait(int fd, const base::runtime::ThreadCancellation& cancel, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{cancel.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cancel.is_cancelled() ? Woke::Cancelled : Woke::Timeout;
    }
    const bool cancelled = p[0].revents != 0;
    const bool ready = fd >= 0 ? p[1].revents != 0 : n == 0;
    if (cancelled && ready)
      return coin() ? Woke::Cancelled : (fd >= 0 ? Woke::Ready : Woke::Timeout);
    if (cancelled) return Woke::Cancelled;
    if (n == 0) return Woke::Timeout;
    return Woke::Ready;
  }
}

void backoff(const base::runtime::ThreadCancellation& cancel) {
  wait(-1, cancel, kRetryBackoffMs);
}

std::string sys_error(int e) {
  return std::strerror(e);
}

uint8_t ip_version(std::span<const uint8_t> p) {
  return p.empty() ? 0 : p[0] >> 4;
}

// Sends each datagram; calls on_error(index, errno) for those that failed.
template <class OnError>
void send_all(int fd, mmsghdr* msgs, size_t count, OnError on_error) {
  size_t start = 0;
  while (start < count) {
    const int r = sendmmsg(fd, msgs + start, static_cast<unsigned>(count - start), 0);
    if (r > 0) {
      start += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      on_error(start, r < 0 ? errno : EIO);
      ++start;
    }
  }
}

bool send_one(int fd, std::span<const uint8_t> d, int& err) {
  for (;;) {
    if (send(fd, d.data(), d.size(), 0) >= 0) return true;
    if (errno == EINTR) continue;
    err = errno;
    return false;
  }
}

}  // namespace

base::log::RateLimit& decapsulate_refusals() {
  static base::log::RateLimit limit(std::chrono::seconds(1));
  return limit;
}

base::log::RateLimit& encapsulate_refusals() {
  static base::log::RateLimit limit(std::chrono::seconds(1));
  return limit;
}

void log_refusal(base::log::RateLimit& limit, std::string_view what, wg::Error error) {
  auto log = base::log::get(kTunnelTarget);
  if (!log->should_log(spdlog::level::debug)) return;
  if (auto held = limit.admit())
    log->debug("{}: {}{}", what, wg::error_name(error), base::log::suppressed_note(*held));
}

uint64_t unix_now_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

namespace {
// A count the environment sets within [lo, hi], or none.
std::optional<size_t> count_from_env(const char* name, long lo, long hi) {
  const char* env = std::getenv(name);
  if (!env) return std::nullopt;
  const long n = std::strtol(env, nullptr, 10);
  if (n < lo || n > hi) return std::nullopt;
  return static_cast<size_t>(n);
}

size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

size_t crypto_workers() {
  // Two of the cores for the reading and the sending threads of each direction, about a quarter
  // of the rest for each direction's cryptography; none on a small machine, where the sending
  // thread seals or opens by itself.
  if (auto n = count_from_env("ZZ_TUNNEL_WORKERS", 0, 16)) return *n;
  if (cores() <= 2) return 0;
  return std::clamp<size_t>(cores() / 4, 1, 4);
}

size_t tun_queues() {
  if (auto n = count_from_env("ZZ_TUNNEL_QUEUES", 1, 16)) return *n;
  if (cores() <= 2) return 1;
  return std::clamp<size_t>(cores() / 2, 2, 4);
}

size_t flow_queue(std::span<const uint8_t> p, size_t count) {
  if (count <= 1 || p.empty()) return 0;
  // FNV-1a over the fields that name the flow.
  uint32_t h = 2166136261u;
  auto mix = [&](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  };
  size_t transport = 0;  // where the ports are; 0: none to take
  uint8_t proto = 0;
  switch (p[0] >> 4) {
    case 4: {
      const size_t ihl = size_t{p[0] & 0x0fu} * 4;
      if (p.size() < 20 || ihl < 20 || p.size() < ihl) return 0;
      proto = p[9];
      mix(p.subspan(12, 8));
      // A fragment other than the first has no ports, so every fragment of a datagram goes by
      // its addresses alone.
      const bool fragment = ((p[6] & 0x3fu) | p[7]) != 0;
      if (!fragment) transport = ihl;
      break;
    }
    case 6:
      if (p.size() < 40) return 0;
      proto = p[6];  // behind extension headers the ports are not looked for
      mix(p.subspan(8, 32));
      transport = 40;
      break;
    default:
      return 0;
  }
  mix({&proto, 1});
  if (transport && (proto == 6 || proto == 17) && p.size() >= transport + 4)
    mix(p.subspan(transport, 4));
  h ^= h >> 16;
  return static_cast<size_t>((uint64_t{h} * count) >> 32);
}

std::vector<TaskStart> packet_tasks(const TaskShared& common,
                                    const std::vector<std::shared_ptr<wg::TunDevice>>& queues) {
  std::vector<TaskStart> tasks;
  TaskShared shared = common;
  shared.queues = queues;
  if (!queues.empty()) shared.device = queues.front();
  if (!shared.first_read) shared.first_read = std::make_shared<std::atomic<bool>>(false);
  if (shared.queues.size() == 1) shared.queues.clear();  // written by the inbound task itself
  for (size_t q = 0; q < std::max<size_t>(queues.size(), 1); ++q) {
    TaskShared reader = shared;
    if (!queues.empty()) reader.device = queues[q];
    reader.queues.clear();
    tasks.push_back({outbound_task, std::move(reader)});
  }
  tasks.push_back({inbound_task, shared});
  TaskShared timer = std::move(shared);
  timer.device.reset();
  timer.queues.clear();
  tasks.push_back({timer_task, std::move(timer)});
  return tasks;
}

void run_guarded(const TaskShared& s, const std::function<void()>& body) {
  auto fail = [&](std::string_view what) {
    base::log::get(kTunnelTarget)->error("tunnel task failed: {}", what);
    if (s.counters) s.counters->failed.store(true);
    if (s.cancel) s.cancel->cancel();
  };
  try {
    body();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

namespace {

// Room for a transport message around a packet read at data::kPayload: its header, the largest
// read, padding and tag.
constexpr size_t kSlot = kEngineOut;

size_t pipeline_depth(size_t workers) {
  return 2 * workers + 2;
}

// Stops the pipeline and joins its consumer thread on every way out of the task.
template <class Pipeline>
struct ConsumerThread {
  Pipeline& pipeline;
  std::thread thread;
  ~ConsumerThread() {
    pipeline.stop();
    if (thread.joinable()) thread.join();
  }
};

struct OutBatch {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBatch * kSlot);
  size_t count = 0;
  std::array<size_t, kBatch> plain{};   // the packet's length
  std::array<size_t, kBatch> sealed{};  // the datagram's length; 0: nothing to send
  // The length of the tunnel packet the datagram carries: the slot's own packet, one that waited
  // for the session, or none (a handshake initiation).
  std::array<size_t, kBatch> carried{};
  std::array<wg::Ticket, kBatch> ticket{};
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
  void commit(size_t length) override {
    if (current) current->plain[current->count++] = length;
  }
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kReadSize);
};

void seal_batch(OutBatch& b) {
  for (size_t i = 0; i < b.count; ++i) {
    if (!b.ticket[i].keypair) continue;
    uint8_t* slot = b.slot(i);
    b.sealed[i] =
        wg::Tunnel::seal(b.ticket[i], {slot + wg::msg::data::kPayload, b.plain[i]}, {slot, kSlot});
    b.ticket[i].keypair.reset();
  }
}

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

// Writes decrypted packets to one queue of the device, in order. Consecutive segments of one
// TCP flow go as one super-packet where the device takes them; each still counts as the one IP
// packet it is, whether or not the write went through.
class QueueWriter {
 public:
  QueueWriter(const TaskShared& s, std::shared_ptr<wg::TunDevice> device)
      : counters_(s.counters), device_(std::move(device)), merge_(device_->tcp_offload()) {}

  void write(std::span<const std::span<const uint8_t>> packets) {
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
      if (r != 0) base::log::get(kTunnelTarget)->warn("TUN write error: {}", sys_error(errno));
      uint64_t bytes = 0;
      for (size_t k = f.first; k < f.first + f.count; ++k) bytes += packets[k].size();
      counters_->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
      counters_->rx_packets.fetch_add(f.count, std::memory_order_relaxed);
    }
  }

 private:
  std::shared_ptr<TunnelCounters> counters_;
  std::shared_ptr<wg::TunDevice> device_;
  bool merge_;
  std::vector<wg::offload::Frame> frames_;
  std::vector<uint8_t> arena_;
};

// A writing thread per device queue. Each batch's packets are shared out by flow, and every
// queue writes its share in the order the batches came, so that one flow's packets keep their
// order while several flows are written (and taken in by the kernel) on several cores. The last
// queue done with a batch gives it back to the pipeline.
class QueueWriters {
 public:
  QueueWriters(const TaskShared& s, OrderedPipeline<InBatch>& pipe) : pipe_(pipe) {
    for (const auto& q : s.queues) lanes_.push_back(std::make_unique<Lane>(s, q));
    for (size_t i = 0; i < lanes_.size(); ++i)
      lanes_[i]->thread = std::thread([this, s, i] {
        run_guarded(s, [&] { loop(i); });
        pipe_.halt();  // a lane that ended early leaves nobody waiting for it
      });
  }
  ~QueueWriters() {
    for (auto& l : lanes_) {
      {
        std::lock_guard lock(l->mutex);
        l->stopped = true;
      }
      l->cv.notify_one();
    }
    for (auto& l : lanes_)
      if (l->thread.joinable()) l->thread.join();
  }
  QueueWriters(const QueueWriters&) = delete;
  QueueWriters& operator=(const QueueWriters&) = delete;

  size_t size() const { return lanes_.size(); }

  void dispatch(InBatch* b, std::span<const std::span<const uint8_t>> packets) {
    const size_t n = lanes_.size();
    b->shares.resize(n);
    for (auto& share : b->shares) share.clear();
    for (const auto& p : packets) b->shares[flow_queue(p, n)].push_back(p);
    size_t busy = 0;
    for (const auto& share : b->shares) busy += share.empty() ? 0 : 1;
    if (busy == 0) {
      pipe_.release(b);
      return;
    }
    b->writers_left.store(busy, std::memory_order_relaxed);
    for (size_t q = 0; q < n; ++q) {
      if (b->shares[q].empty()) continue;
      Lane& l = *lanes_[q];
      {
        std::lock_guard lock(l.mutex);
        l.jobs.push_back(b);
      }
      l.cv.notify_one();
    }
  }

 private:
  struct Lane {
    Lane(const TaskShared& s, std::shared_ptr<wg::TunDevice> device)
        : writer(s, std::move(device)) {}
    QueueWriter writer;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<InBatch*> jobs;
    bool stopped = false;
    std::thread thread;
  };

  void loop(size_t q) {
    Lane& l = *lanes_[q];
    for (;;) {
      InBatch* b = nullptr;
      {
        std::unique_lock lock(l.mutex);
        l.cv.wait(lock, [&] { return l.stopped || !l.jobs.empty(); });
        if (l.stopped) return;
        b = l.jobs.front();
        l.jobs.pop_front();
      }
      l.writer.write(b->shares[q]);
      if (b->writers_left.fetch_sub(1, std::memory_order_acq_rel) == 1) pipe_.release(b);
    }
  }

  OrderedPipeline<InBatch>& pipe_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace

void outbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  OrderedPipeline<OutBatch> pipe(pipeline_depth(crypto_workers()), crypto_workers(), seal_batch,
                                 [&](const std::function<void()>& f) { run_guarded(s, f); });
  // The sending end: batches in the order they were read.
  auto send_loop = [&] {
    run_guarded(s, [&] {
      auto st = std::make_unique<SendState>();
      while (OutBatch* b = pipe.next()) {
        send_batch(s, *b, *st);
        pipe.release(b);
      }
    });
    pipe.halt();
  };
  ConsumerThread<OrderedPipeline<OutBatch>> consumer{pipe, std::thread(send_loop)};
  bool first_packet = false;
  const int tun = s.device->fd();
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
    {
      std::lock_guard lock(s.engine->mutex);
      for (size_t i = 0; i < batch->count; ++i) {
        batch->sealed[i] = 0;
        batch->carried[i] = batch->plain[i];
        errors[i] = wg::Error::None;
        if (s.engine->engine.reserve_send(batch->plain[i], batch->ticket[i])) continue;
        uint8_t* slot = batch->slot(i);
        const auto r = s.engine->engine.encapsulate(
            {slot + wg::msg::data::kPayload, batch->plain[i]}, {slot, kSlot});
        batch->carried[i] = r.op == wg::Op::WriteToNetwork ? r.carried : 0;
        if (r.op == wg::Op::WriteToNetwork) batch->sealed[i] = r.data.size();
        if (r.op == wg::Op::Err) errors[i] = r.error;
      }
    }
    for (size_t i = 0; i < batch->count; ++i)
      if (errors[i] != wg::Error::None)
        log_refusal(encapsulate_refusals(), "encapsulate error", errors[i]);
    pipe.submit(std::exchange(batch, nullptr));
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

void inbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  OrderedPipeline<InBatch> pipe(pipeline_depth(crypto_workers()), crypto_workers(), open_batch,
                                [&](const std::function<void()>& f) { run_guarded(s, f); });
  const int sock = s.socket->fd;
  QueueWriters writers(s, pipe);
  ConsumerThread<OrderedPipeline<InBatch>> consumer{
      pipe, std::thread([&] {
        run_guarded(s, [&] {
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
              auto& engine = s.engine->engine;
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
                  auto plain =
                      d.subspan(wg::msg::data::kPayload, d.size() - wg::msg::data::kOverhead);
                  auto r = engine.commit_open(b->ticket[i], plain, decap_buf);
                  if (r.op == wg::Op::WriteToTunnelV4 || r.op == wg::Op::WriteToTunnelV6) {
                    outputs.push_back({DecapAction::WriteToTun, r.data.data(), 0, r.data.size()});
                  } else {
                    collect_from(engine, r, decap_buf, *s.counters, actions);
                  }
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
                if (!send_one(sock, bytes_of(o), e))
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
        });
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
        b->status[i] = s.engine->engine.reserve_open({b->slot(i), b->len[i]}, b->ticket[i]);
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

void log_tunnel_stats(const TunnelCounters& c) {
  auto log = base::log::get(kTunnelTarget);
  const uint64_t txp = c.tx_packets.load(), rxp = c.rx_packets.load();
  const uint64_t txb = c.tx_bytes.load(), rxb = c.rx_bytes.load();
  const bool hs = c.handshake_complete.load();
  log->info("WG tunnel stats: tx={} pkts ({} B), rx={} pkts ({} B), handshake={}", txp, txb, rxp,
            rxb, hs ? "ok" : "pending");
  if (hs && txp != 0 && rxp == 0)
    log->warn(
        "WG tunnel: sending packets but receiving NONE \u2014 traffic may not be routing through "
        "VPN");
}

void timer_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  std::vector<uint8_t> timer_buf(2048);
  std::vector<uint8_t> copy(2048);
  auto next_tick = Clock::now();
  auto last_stats = Clock::now();
  // Woken also at the engine's own next deadline, so that its retransmission jitter is not
  // rounded to the tick.
  std::optional<Clock::time_point> engine_due;
  size_t mtu = 0;

  for (;;) {
    const auto now = Clock::now();
    auto wake = next_tick;
    if (engine_due && *engine_due < wake) wake = std::max(*engine_due, now + kMinEngineWait);
    const int timeout_ms =
        wake <= now
            ? 0
            : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    if (wait(-1, *s.cancel, timeout_ms) == Woke::Cancelled) {
      log->debug("Timer task exiting");
      return;
    }
    // A late tick pushes the following ones back; missed ticks are not made up.
    const auto ticked = Clock::now();
    const bool tick = ticked >= next_tick;
    if (tick) next_tick = ticked + kTimerPeriod;
    const size_t device_mtu = tick ? wg::interface_mtu(s.device_name) : mtu;

    bool completed_now = false;
    size_t to_send = 0, carried = 0;
    wg::Error tick_error = wg::Error::None;
    {
      std::lock_guard lock(s.engine->mutex);
      if (auto since = s.engine->engine.time_since_last_handshake()) {
        bool expected = false;
        completed_now = s.counters->handshake_complete.compare_exchange_strong(expected, true);
        s.counters->last_handshake.store(handshake_unix_time(*since));
      }
      if (device_mtu != mtu) {
        mtu = device_mtu;
        s.engine->engine.set_mtu(mtu);
      }
      const auto r = s.engine->engine.update_timers(timer_buf);
      if (r.op == wg::Op::WriteToNetwork) {
        std::memcpy(copy.data(), r.data.data(), r.data.size());
        to_send = r.data.size();
        carried = r.carried;
      } else if (r.op == wg::Op::Err) {
        tick_error = r.error;
      }
      engine_due.reset();
      if (auto d = s.engine->engine.time_to_next_timer())
        engine_due = Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(*d);
    }
    if (completed_now) log->info("WireGuard handshake completed");
    if (tick_error != wg::Error::None)
      log->debug("timer tick error: {}", wg::error_name(tick_error));
    if (to_send) {
      int e = 0;
      if (!send_one(s.socket->fd, {copy.data(), to_send}, e))
        log->warn("UDP send error (timer): {}", sys_error(e));
      s.counters->count_sent(carried ? 1 : 0, carried);
    }

    if (Clock::now() - last_stats >= kStatsPeriod) {
      last_stats = Clock::now();
      log_tunnel_stats(*s.counters);
    }
  }
}

}  // namespace zz::vpn
