#include "src/vpn/packet_tasks.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>

namespace zz::vpn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 32;  // packets or datagrams moved per wake-up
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

uint64_t unix_now_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

void outbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  std::vector<uint8_t> read_buf(kBatch * kReadSize);
  std::vector<uint8_t> enc_buf(kBatch * kEngineOut);
  std::array<size_t, kBatch> plain_len{};
  std::array<std::span<uint8_t>, kBatch> sealed{};
  std::array<wg::Error, kBatch> errors{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<size_t, kBatch> msg_packet{};
  bool first_packet = false;
  const int tun = s.device->fd();

  // Reads first and waits only when the device has nothing, so a busy tunnel makes no poll per
  // batch; a cancellation seen beside ready packets wins the same coin toss as in the wait.
  bool idle = true;
  for (;;) {
    if (idle) {
      if (wait(tun, *s.cancel, -1) == Woke::Cancelled) {
        log->debug("TUN\u2192UDP task exiting");
        return;
      }
    } else if (s.cancel->is_cancelled() && coin()) {
      log->debug("TUN\u2192UDP task exiting");
      return;
    }
    // Take what the device has ready, up to a batch, then seal it under one hold of the lock.
    size_t count = 0;
    int read_error = 0;
    while (count < kBatch) {
      const long n = s.device->read({read_buf.data() + count * kReadSize, kReadSize});
      if (n < 0) {
        if (errno != EAGAIN) read_error = errno;
        break;
      }
      if (n == 0) break;
      if (!first_packet) {
        first_packet = true;
        log->info("TUN\u2192UDP: first packet {} bytes, IP version {}", n,
                  read_buf[count * kReadSize] >> 4);
      }
      plain_len[count++] = static_cast<size_t>(n);
    }
    idle = count == 0;
    if (count > 0) {
      {
        std::lock_guard lock(s.engine->mutex);
        for (size_t i = 0; i < count; ++i) {
          const auto r =
              s.engine->engine.encapsulate({read_buf.data() + i * kReadSize, plain_len[i]},
                                           {enc_buf.data() + i * kEngineOut, kEngineOut});
          sealed[i] = r.op == wg::Op::WriteToNetwork ? r.data : std::span<uint8_t>{};
          errors[i] = r.op == wg::Op::Err ? r.error : wg::Error::None;
        }
      }
      size_t m = 0;
      for (size_t i = 0; i < count; ++i) {
        if (errors[i] != wg::Error::None)
          log->warn("encapsulate error: {}", wg::error_name(errors[i]));
        if (sealed[i].empty()) continue;
        iov[m] = {sealed[i].data(), sealed[i].size()};
        msgs[m] = {};
        msgs[m].msg_hdr.msg_iov = &iov[m];
        msgs[m].msg_hdr.msg_iovlen = 1;
        msg_packet[m] = i;
        ++m;
      }
      send_all(s.socket->fd, msgs.data(), m,
               [&](size_t, int e) { log->warn("UDP send error: {}", sys_error(e)); });
      // Counted whether or not the send went through: the engine produced a datagram for it.
      uint64_t bytes = 0;
      for (size_t j = 0; j < m; ++j) bytes += plain_len[msg_packet[j]];
      if (m) {
        s.counters->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
        s.counters->tx_packets.fetch_add(m, std::memory_order_relaxed);
      }
    }
    if (read_error) {
      if (s.cancel->is_cancelled()) {
        log->debug("TUN\u2192UDP task exiting");
        return;
      }
      log->warn("TUN read error: {}", sys_error(read_error));
      backoff(*s.cancel);
    }
  }
}

void inbound_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  std::vector<uint8_t> recv_buf(kBatch * kReadSize);
  std::vector<uint8_t> decap_buf(kEngineOut);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  DecapActions actions;
  bool first_packet = false;
  const int sock = s.socket->fd;

  bool idle = true;  // as in the outbound task: wait only when the socket had nothing
  for (;;) {
    if (idle) {
      if (wait(sock, *s.cancel, -1) == Woke::Cancelled) {
        log->debug("UDP\u2192TUN task exiting");
        return;
      }
    } else if (s.cancel->is_cancelled() && coin()) {
      log->debug("UDP\u2192TUN task exiting");
      return;
    }
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {recv_buf.data() + i * kReadSize, kReadSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(sock, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    idle = n <= 0;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      const int e = errno;
      if (s.cancel->is_cancelled()) {
        log->debug("UDP\u2192TUN task exiting");
        return;
      }
      log->warn("UDP recv error: {}", sys_error(e));
      backoff(*s.cancel);
      continue;
    }
    actions.clear();
    {
      std::lock_guard lock(s.engine->mutex);
      for (int i = 0; i < n; ++i) {
        const size_t len = msgs[i].msg_len;
        if (len == 0) continue;
        collect_decapsulate(s.engine->engine, {recv_buf.data() + i * kReadSize, len}, decap_buf,
                            *s.counters, actions);
      }
    }
    for (const DecapAction& a : actions.actions()) {
      const auto bytes = actions.bytes(a);
      if (a.kind == DecapAction::WriteToTun) {
        if (!first_packet) {
          first_packet = true;
          log->info("UDP\u2192TUN: first decrypted packet {} bytes, IP version {}", bytes.size(),
                    ip_version(bytes));
        }
        if (s.device->write(bytes) != 0) log->warn("TUN write error: {}", sys_error(errno));
        s.counters->rx_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
        s.counters->rx_packets.fetch_add(1, std::memory_order_relaxed);
      } else {
        int e = 0;
        if (!send_one(sock, bytes, e)) log->warn("UDP send error (handshake): {}", sys_error(e));
      }
    }
  }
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
    size_t to_send = 0;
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
    }

    if (Clock::now() - last_stats >= kStatsPeriod) {
      last_stats = Clock::now();
      log_tunnel_stats(*s.counters);
    }
  }
}

}  // namespace zz::vpn
