// The device layer's draining of the engine (what one decapsulation sets free, the chain limit,
// the rate-limited refusals, what a committed datagram hands out), the timer loop's statistics
// line, and the flow hash that spreads packets over the TUN queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "tests/vpn_tunnel/log_capture.h"
#include "wireguard/device/decap.h"
#include "wireguard/device/flow_queue.h"
#include "wireguard/device/timer_loop.h"

namespace wg::device {
namespace {

using zz::testing::LogCapture;

// Plays back a script of engine results, one per decapsulate call.
struct ScriptedEngine {
  struct Step {
    wg::Op op;
    std::vector<uint8_t> bytes;
    wg::Error error = wg::Error::None;
  };
  std::deque<Step> script;
  std::optional<std::chrono::nanoseconds> since;
  int calls = 0;
  int empty_calls = 0;

  wg::Action decapsulate(std::span<const uint8_t> in, std::span<uint8_t> out) {
    ++calls;
    if (in.empty()) ++empty_calls;
    if (script.empty()) return wg::Action::done();
    Step s = script.front();
    script.pop_front();
    std::copy(s.bytes.begin(), s.bytes.end(), out.begin());
    return {s.op, out.first(s.bytes.size()), s.error};
  }
  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const { return since; }
};

// The refusal limits are the process's own: each case starts them afresh, on a clock it moves.
class CollectDecapsulate : public ::testing::Test {
 protected:
  using Clock = RefusalLimits::Clock;
  static inline std::atomic<Clock::time_point> now{Clock::time_point{}};
  static Clock::time_point fake_now() { return now.load(); }
  void SetUp() override {
    now.store(Clock::time_point{} + std::chrono::hours(1));
    decapsulate_refusals().reset(&fake_now);
  }
  void TearDown() override { decapsulate_refusals().reset(); }
};

TEST_F(CollectDecapsulate, KeepsTheEngineOrderAndCopiesTheBytes) {
  ScriptedEngine e;
  e.script = {
      {wg::Op::WriteToNetwork, {1, 1}}, {wg::Op::WriteToNetwork, {2, 2, 2}}, {wg::Op::Done, {}}};
  TunnelCounters counters;
  DecapActions actions;
  std::vector<uint8_t> buf(2112);
  const uint8_t d[] = {9};
  collect_decapsulate(e, d, buf, counters, actions);
  ASSERT_EQ(actions.actions().size(), 2u);
  EXPECT_EQ(actions.actions()[0].kind, DecapAction::SendToNetwork);
  EXPECT_EQ(std::vector<uint8_t>(actions.bytes(actions.actions()[1]).begin(),
                                 actions.bytes(actions.actions()[1]).end()),
            (std::vector<uint8_t>{2, 2, 2}));
  EXPECT_EQ(std::vector<uint8_t>(actions.bytes(actions.actions()[0]).begin(),
                                 actions.bytes(actions.actions()[0]).end()),
            (std::vector<uint8_t>{1, 1}));  // not overwritten by the later output
  EXPECT_EQ(e.calls, 3);
  EXPECT_EQ(e.empty_calls, 2);
}

TEST_F(CollectDecapsulate, ATunnelPacketOrAnErrorEndsTheList) {
  LogCapture logs("debug");
  TunnelCounters counters;
  std::vector<uint8_t> buf(2112);
  const uint8_t d[] = {9};
  {
    ScriptedEngine e;
    e.script = {{wg::Op::WriteToTunnelV4, {0x45, 0, 0, 20}}, {wg::Op::WriteToNetwork, {1}}};
    DecapActions actions;
    collect_decapsulate(e, d, buf, counters, actions);
    ASSERT_EQ(actions.actions().size(), 1u);
    EXPECT_EQ(actions.actions()[0].kind, DecapAction::WriteToTun);
    EXPECT_EQ(e.calls, 1);
  }
  {
    ScriptedEngine e;
    e.script = {{wg::Op::WriteToNetwork, {1}}, {wg::Op::Err, {}, wg::Error::InvalidMac}};
    DecapActions actions;
    collect_decapsulate(e, d, buf, counters, actions);
    EXPECT_EQ(actions.actions().size(), 1u);  // what came before the error stays
    EXPECT_TRUE(logs.has("decapsulate error: InvalidMac"));
  }
}

// A refusal is a warning, and a flood of one kind makes one line a second with the count held
// back, not one line each; another kind of refusal in the same second has its own line.
TEST_F(CollectDecapsulate, RefusalsAreRateLimitedWarningsPerKind) {
  TunnelCounters counters;
  std::vector<uint8_t> buf(2112);
  const uint8_t d[] = {9};
  auto refuse = [&](wg::Error error) {
    ScriptedEngine e;
    e.script = {{wg::Op::Err, {}, error}};
    DecapActions actions;
    collect_decapsulate(e, d, buf, counters, actions);
  };
  {
    LogCapture logs("error");
    refuse(wg::Error::InvalidAeadTag);
    EXPECT_FALSE(logs.has("decapsulate error")) << "below the filter: not even admitted";
  }
  LogCapture logs("warn");
  for (int i = 0; i < 100; ++i) refuse(wg::Error::InvalidAeadTag);
  EXPECT_EQ(logs.count("decapsulate error: InvalidAeadTag"), 1u) << logs.text();
  EXPECT_TRUE(
      logs.has("WARN  vavezu_zorov_edo_zoz::vpn::tunnel] decapsulate error: InvalidAeadTag\n"))
      << "a warning of the tunnel, with nothing held back yet: " << logs.text();
  refuse(wg::Error::DuplicateCounter);
  EXPECT_EQ(logs.count("decapsulate error: DuplicateCounter"), 1u) << logs.text();
  now.store(now.load() + std::chrono::milliseconds(999));
  refuse(wg::Error::InvalidAeadTag);
  EXPECT_EQ(logs.count("decapsulate error: InvalidAeadTag"), 1u) << "within the second";
  now.store(now.load() + std::chrono::milliseconds(1));
  refuse(wg::Error::InvalidAeadTag);
  EXPECT_TRUE(logs.has("decapsulate error: InvalidAeadTag (100 more suppressed)")) << logs.text();
}

// A committed datagram's tunnel packet is written from the batch only when it was decrypted in
// place; one the engine held back and copied into the shared output buffer (released by a later
// keepalive, say) is copied out, since the batch's next datagram reuses that buffer.
TEST_F(CollectDecapsulate, OnlyAPacketDecryptedInPlaceIsWrittenFromTheBatch) {
  TunnelCounters counters;
  std::vector<uint8_t> slot(64, 0x45), buf(2112, 0);
  const std::span<uint8_t> plain(slot.data() + 16, 40);
  {
    ScriptedEngine e;
    DecapActions actions;
    const wg::Action in_place{wg::Op::WriteToTunnelV4, plain.first(20), wg::Error::None};
    auto direct = collect_committed(e, in_place, plain, buf, counters, actions);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->data(), plain.data());
    EXPECT_EQ(direct->size(), 20u);
    EXPECT_TRUE(actions.actions().empty());
    EXPECT_EQ(e.calls, 0);
  }
  for (wg::Op op : {wg::Op::WriteToTunnelV4, wg::Op::WriteToTunnelV6}) {
    ScriptedEngine e;
    DecapActions actions;
    std::fill(buf.begin(), buf.begin() + 24, uint8_t{7});
    const wg::Action held{op, std::span<uint8_t>(buf).first(24), wg::Error::None};
    EXPECT_FALSE(collect_committed(e, held, plain, buf, counters, actions).has_value());
    std::fill(buf.begin(), buf.end(), uint8_t{0});  // the next datagram's output
    ASSERT_EQ(actions.actions().size(), 1u);
    EXPECT_EQ(actions.actions()[0].kind, DecapAction::WriteToTun);
    const auto bytes = actions.bytes(actions.actions()[0]);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(24, 7));
  }
  {
    // A packet that straddles the end of `plain` is not in place either.
    ScriptedEngine e;
    DecapActions actions;
    const wg::Action past{wg::Op::WriteToTunnelV4, std::span<uint8_t>(slot).subspan(40, 20),
                          wg::Error::None};
    EXPECT_FALSE(collect_committed(e, past, plain, buf, counters, actions).has_value());
    EXPECT_EQ(actions.actions().size(), 1u);
  }
  {
    // What is for the network is collected and the engine drained, as for any datagram.
    ScriptedEngine e;
    e.script = {{wg::Op::WriteToTunnelV4, {0x45, 0, 0, 20}}};
    DecapActions actions;
    uint8_t sealed[] = {4, 0, 0, 0};
    const wg::Action queued{wg::Op::WriteToNetwork, sealed, wg::Error::None};
    EXPECT_FALSE(collect_committed(e, queued, plain, buf, counters, actions).has_value());
    ASSERT_EQ(actions.actions().size(), 2u);
    EXPECT_EQ(actions.actions()[0].kind, DecapAction::SendToNetwork);
    EXPECT_EQ(actions.actions()[1].kind, DecapAction::WriteToTun);
    EXPECT_EQ(e.empty_calls, 1);
  }
}

TEST_F(CollectDecapsulate, StopsAtTheChainLimit) {
  LogCapture logs;
  ScriptedEngine e;
  for (int i = 0; i < 600; ++i)
    e.script.push_back({wg::Op::WriteToNetwork, {static_cast<uint8_t>(i)}});
  TunnelCounters counters;
  DecapActions actions;
  std::vector<uint8_t> buf(2112);
  const uint8_t d[] = {9};
  collect_decapsulate(e, d, buf, counters, actions);
  EXPECT_EQ(actions.actions().size(), 512u);
  EXPECT_EQ(e.calls, 512);  // no 513th decapsulation
  EXPECT_TRUE(logs.has("Decapsulate chain exceeded 512 iterations, breaking"));

  // Exactly 512 waiting: the warning still comes with the 512th.
  ScriptedEngine exact;
  for (int i = 0; i < 512; ++i) exact.script.push_back({wg::Op::WriteToNetwork, {1}});
  DecapActions a2;
  LogCapture logs2;
  collect_decapsulate(exact, d, buf, counters, a2);
  EXPECT_EQ(a2.actions().size(), 512u);
  EXPECT_TRUE(logs2.has("Decapsulate chain exceeded 512 iterations"));
}

TEST_F(CollectDecapsulate, RecordsTheFirstHandshakeOnce) {
  LogCapture logs;
  ScriptedEngine e;
  TunnelCounters counters;
  std::vector<uint8_t> buf(2112);
  const uint8_t d[] = {9};
  DecapActions actions;
  e.script = {{wg::Op::WriteToNetwork, {1}}};
  collect_decapsulate(e, d, buf, counters, actions);  // no handshake reported yet
  EXPECT_FALSE(counters.handshake_complete.load());
  EXPECT_EQ(counters.last_handshake.load(), 0u);

  e.since = std::chrono::seconds(3);
  e.script = {{wg::Op::WriteToNetwork, {1}}};
  collect_decapsulate(e, d, buf, counters, actions);
  EXPECT_TRUE(counters.handshake_complete.load());
  const uint64_t now = unix_now_secs();
  EXPECT_LE(counters.last_handshake.load(), now - 3);
  EXPECT_GE(counters.last_handshake.load(), now - 5);

  // Once complete, this path records nothing more: that is the timer task's job.
  counters.last_handshake.store(1);
  e.script = {{wg::Op::WriteToNetwork, {1}}};
  collect_decapsulate(e, d, buf, counters, actions);
  EXPECT_EQ(counters.last_handshake.load(), 1u);
  EXPECT_EQ(logs.count("WireGuard handshake completed"), 1u);
}

TEST(TunnelStats, StatisticsLineAndTheNothingReceivedWarning) {
  struct Case {
    bool handshake;
    uint64_t tx, rx;
    std::string line;
    bool warn;
  };
  const Case cases[] = {
      {false, 0, 0, "WG tunnel stats: tx=0 pkts (0 B), rx=0 pkts (0 B), handshake=pending", false},
      {true, 3, 0, "WG tunnel stats: tx=3 pkts (300 B), rx=0 pkts (0 B), handshake=ok", true},
      {false, 3, 0, "handshake=pending", false},
      {true, 3, 1, "rx=1 pkts (100 B), handshake=ok", false},
      {true, 0, 0, "handshake=ok", false},
  };
  for (const Case& c : cases) {
    zz::testing::LogCapture logs;
    TunnelCounters counters;
    counters.handshake_complete = c.handshake;
    counters.tx_packets = c.tx;
    counters.tx_bytes = c.tx * 100;
    counters.rx_packets = c.rx;
    counters.rx_bytes = c.rx * 100;
    log_tunnel_stats(counters);
    EXPECT_TRUE(logs.has(c.line)) << logs.text();
    EXPECT_EQ(logs.has("WG tunnel: sending packets but receiving NONE \u2014 traffic may not be "
                       "routing through VPN"),
              c.warn)
        << c.line;
  }
}

// An IPv4 or IPv6 packet of `proto` between two addresses with the given ports, `extra` payload
// bytes and (IPv4) fragment field `frag`.
std::vector<uint8_t> ip_packet(int version, uint8_t proto, uint8_t host, uint16_t sport,
                               uint16_t dport, size_t extra = 16, uint16_t frag = 0) {
  const size_t hdr = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(hdr + 8 + extra, 0);
  if (version == 4) {
    p[0] = 0x45;
    p[6] = static_cast<uint8_t>(frag >> 8);
    p[7] = static_cast<uint8_t>(frag);
    p[9] = proto;
    p[12] = 198, p[13] = 19, p[14] = 0, p[15] = 1;
    p[16] = 198, p[17] = 19, p[18] = 0, p[19] = host;
  } else {
    p[0] = 0x60;
    p[6] = proto;
    p[8] = 0xfd, p[23] = 1;
    p[24] = 0xfd, p[39] = host;
  }
  p[hdr] = static_cast<uint8_t>(sport >> 8), p[hdr + 1] = static_cast<uint8_t>(sport);
  p[hdr + 2] = static_cast<uint8_t>(dport >> 8), p[hdr + 3] = static_cast<uint8_t>(dport);
  for (size_t i = 0; i < extra; ++i) p[hdr + 8 + i] = static_cast<uint8_t>(i * 7 + extra);
  return p;
}

TEST(FlowQueue, OneFlowKeepsToOneQueueAndManyFlowsUseThemAll) {
  for (int version : {4, 6}) {
    for (uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(proto));
      // The payload (sequence numbers, data, length) does not move a flow.
      const size_t q = flow_queue(ip_packet(version, proto, 2, 40000, 443), 4);
      for (size_t extra : {0, 1, 100, 1300})
        EXPECT_EQ(flow_queue(ip_packet(version, proto, 2, 40000, 443, extra), 4), q);
      // Source ports of many flows between the same two hosts reach every queue, each in range.
      std::vector<size_t> hits(4, 0);
      for (uint16_t port = 40000; port < 40064; ++port) {
        const size_t k = flow_queue(ip_packet(version, proto, 2, port, 443), 4);
        ASSERT_LT(k, 4u);
        ++hits[k];
      }
      for (size_t h : hits) EXPECT_GT(h, 4u);
    }
  }
  // Other protocols go by addresses alone: the bytes where ports would be do not count.
  EXPECT_EQ(flow_queue(ip_packet(4, 1, 2, 1, 2), 4), flow_queue(ip_packet(4, 1, 2, 3, 4), 4));
  // One queue: always the first.
  EXPECT_EQ(flow_queue(ip_packet(4, 6, 2, 40001, 443), 1), 0u);
}

TEST(FlowQueue, FragmentsOfADatagramKeepTogether) {
  // The first fragment (more-fragments set) and a later one (an offset, no ports in it) go
  // where the datagram's addresses send them, whatever lies where the ports would be.
  const size_t first = flow_queue(ip_packet(4, 17, 9, 5000, 53, 100, 0x2000), 8);
  for (uint16_t frag : {0x2000 | 185, 370, 0x0001})
    EXPECT_EQ(flow_queue(ip_packet(4, 17, 9, 1234, 4321, 64, frag), 8), first) << frag;
}

TEST(FlowQueue, ShortOrForeignBytesGoToTheFirstQueue) {
  auto v4 = ip_packet(4, 6, 2, 40000, 443);
  auto long_ihl = v4;
  long_ihl[0] = 0x4f;  // a 60-byte header in a 44-byte packet
  auto short_ihl = v4;
  short_ihl[0] = 0x44;  // less than the fixed header
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x45},
      std::vector<uint8_t>(v4.begin(), v4.begin() + 19),
      long_ihl,
      short_ihl,
      std::vector<uint8_t>(39, 0x60),
      std::vector<uint8_t>(60, 0x50),
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(flow_queue(cases[i], 4), 0u) << i;
  // Ports cut off: the flow is still placed, by its addresses.
  EXPECT_LT(flow_queue(std::vector<uint8_t>(v4.begin(), v4.begin() + 22), 4), 4u);
}

}  // namespace
}  // namespace wg::device
