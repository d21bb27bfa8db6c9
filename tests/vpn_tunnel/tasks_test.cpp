#include <gtest/gtest.h>

#include "src/vpn/tunnel_async.h"
#include "wireguard/device/decap.h"

namespace zz::vpn {
namespace {

using namespace wg::device;

TEST(TunnelStats, SnapshotJsonHasAllSixKeysInOrder) {
  TunnelCounters c;
  c.tx_bytes = 10;
  c.rx_bytes = 20;
  c.tx_packets = 1;
  c.rx_packets = 2;
  EXPECT_EQ(
      base::json::write(TunnelStatsSnapshot::of(c, 1000).to_json()),
      R"({"txBytes":10,"rxBytes":20,"txPackets":1,"rxPackets":2,"handshakeComplete":false,"lastHandshakeSecsAgo":null})");
  c.handshake_complete = true;
  c.last_handshake = 990;
  EXPECT_EQ(*TunnelStatsSnapshot::of(c, 1000).last_handshake_secs_ago, 10u);
  // A clock set back never gives a negative age.
  EXPECT_EQ(*TunnelStatsSnapshot::of(c, 900).last_handshake_secs_ago, 0u);
  EXPECT_EQ(*TunnelStatsSnapshot::of(c, 0).last_handshake_secs_ago, 0u);
}

TEST(TunnelStats, HandshakeTimeIsFlooredAtZero) {
  EXPECT_EQ(handshake_unix_time(std::chrono::hours(24 * 365 * 100)), 0u);
  const uint64_t now = unix_now_secs();
  const uint64_t t = handshake_unix_time(std::chrono::milliseconds(2500));
  // Whole seconds of the age are taken; the clock may tick between the two reads.
  EXPECT_TRUE(t == now - 2 || t == now - 1) << now - t;
}

}  // namespace
}  // namespace zz::vpn

namespace zz::vpn {
namespace {

TEST(WgTunnelAsync, StartOnTheRunTimeReportsItsFailureText) {
  base::runtime::Runtime rt;
  auto r = rt.block_on(start_tunnel(rt, TunnelConfig{}, std::nullopt, int32_t{-3}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid TUN fd: -3");
}

}  // namespace
}  // namespace zz::vpn

namespace zz::vpn {
namespace {}  // namespace
}  // namespace zz::vpn
