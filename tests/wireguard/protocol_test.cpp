// Protocol details checked engine against engine: what the kernel's implementation and
// wireguard-go do, and what a peer relies on.
#include <gtest/gtest.h>

#include <set>

#include "tests/wireguard/pair.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using testing::AlwaysLoaded;
using testing::Buffer;
using testing::copy;
using testing::ipv4_packet;
using testing::Pair;
using testing::type_of;
using Wire = std::vector<std::vector<uint8_t>>;

// Everything `t` hands out for one datagram, as the runner collects it: datagrams for the
// network are drained with empty datagrams, a packet for the tunnel ends the chain.
Wire drain(Tunnel& t, Bytes datagram, Buffer& buf, std::vector<uint8_t>* to_tunnel = nullptr) {
  Wire out;
  Action r = t.decapsulate(datagram, buf);
  for (int guard = 0; guard < 1000; ++guard) {
    if (r.op == Op::WriteToNetwork) {
      out.push_back(copy(r));
    } else if (r.op == Op::WriteToTunnelV4 || r.op == Op::WriteToTunnelV6) {
      if (to_tunnel) *to_tunnel = copy(r);
      break;
    } else {
      EXPECT_EQ(r.op, Op::Done) << error_name(r.error);
      break;
    }
    r = t.decapsulate({}, buf);
  }
  return out;
}

TEST(Confirmation, ADataPacketReleasesWhatTheResponderQueuedAheadOfNewerPackets) {
  Pair p;
  const auto from_a = ipv4_packet(90, 5);
  const auto q1 = ipv4_packet(100, 1), q2 = ipv4_packet(110, 2), later = ipv4_packet(120, 3);
  // A has a packet waiting, so it confirms the session with data rather than a keepalive.
  Action init = p.a->encapsulate(from_a, p.ba);
  Action resp = p.b->decapsulate(copy(init), p.bb);
  ASSERT_EQ(type_of(resp), msg::kTypeResponse);
  const auto resp_bytes = copy(resp);
  EXPECT_EQ(p.b->encapsulate(q1, p.bb).op, Op::Done);
  EXPECT_EQ(p.b->encapsulate(q2, p.bb).op, Op::Done);
  Action confirm = p.a->decapsulate(resp_bytes, p.ba);
  ASSERT_EQ(type_of(confirm), msg::kTypeTransport);

  std::vector<uint8_t> delivered;
  Wire released = drain(*p.b, copy(confirm), p.bb, &delivered);
  EXPECT_EQ(delivered, from_a);
  EXPECT_EQ(TunnelInspector::queued(*p.b), 0u);
  Action newer = p.b->encapsulate(later, p.bb);
  ASSERT_EQ(newer.op, Op::WriteToNetwork);
  released.push_back(copy(newer));

  ASSERT_EQ(released.size(), 3u);
  const std::vector<uint8_t>* expect[] = {&q1, &q2, &later};
  for (size_t i = 0; i < 3; ++i) {
    Action got = p.a->decapsulate(released[i], p.ba);
    ASSERT_EQ(got.op, Op::WriteToTunnelV4) << i << " " << error_name(got.error);
    EXPECT_EQ(copy(got), *expect[i]) << i;
  }
}

TEST(Replay, DeepReorderingIsAcceptedUpTo8128BehindAndOnlyOnce) {
  Pair p;
  p.handshake();
  const auto pkt = ipv4_packet(40);
  Wire sealed;
  for (int i = 0; i < 8200; ++i) sealed.push_back(copy(p.a->encapsulate(pkt, p.ba)));
  // The confirming keepalive used counter 0, so sealed[i] carries counter i + 1.
  ASSERT_EQ(p.b->decapsulate(sealed.back(), p.bb).op, Op::WriteToTunnelV4);
  const size_t newest = sealed.size() - 1;
  struct Case {
    size_t behind;
    bool accepted;
  } cases[] = {{8128, true}, {8128, false}, {8129, false}, {4032, true}, {1, true}, {0, false}};
  for (const Case& c : cases) {
    Action r = p.b->decapsulate(sealed[newest - c.behind], p.bb);
    EXPECT_EQ(r.op == Op::WriteToTunnelV4, c.accepted) << c.behind << " " << error_name(r.error);
  }
}

TEST(Cookies, AReplyToOurResponseIsTakenOnceAndHonouredByTheNextResponse) {
  AlwaysLoaded load;
  // A, the initiator, is under load and demands a cookie for B's response.
  Pair p(std::nullopt, nullptr, std::nullopt, std::nullopt, &load);
  const std::vector<uint8_t> b_addr{198, 18, 0, 2, 0xca, 0x6c};
  Action init = p.a->encapsulate({}, p.ba);
  Action resp = p.b->decapsulate(copy(init), p.bb);
  ASSERT_EQ(type_of(resp), msg::kTypeResponse);
  Action cookie = p.a->decapsulate(copy(resp), p.ba, b_addr);
  ASSERT_EQ(type_of(cookie), msg::kTypeCookieReply);
  const auto cookie_bytes = copy(cookie);
  EXPECT_EQ(p.b->decapsulate(cookie_bytes, p.bb).op, Op::Done);
  // The mac1 it answered is forgotten: the same reply again is refused.
  EXPECT_EQ(p.b->decapsulate(cookie_bytes, p.bb).op, Op::Err);

  p.clock.advance(5400ms);
  Action again = p.a->update_timers(p.ba);
  ASSERT_EQ(type_of(again), msg::kTypeInitiation);
  Action resp2 = p.b->decapsulate(copy(again), p.bb);
  ASSERT_EQ(type_of(resp2), msg::kTypeResponse);
  // B's new response carries the cookie's mac2, so loaded A accepts it.
  Action confirm = p.a->decapsulate(copy(resp2), p.ba, b_addr);
  ASSERT_EQ(type_of(confirm), msg::kTypeTransport) << error_name(confirm.error);
  EXPECT_EQ(p.b->decapsulate(copy(confirm), p.bb).op, Op::Done);
}

TEST(Padding, StopsAtTheMtu) {
  Pair p;
  p.a->set_mtu(1420);
  p.handshake();
  struct Case {
    size_t size, message;
  } cases[] = {{1420, 1452}, {1419, 1452}, {1409, 1452}, {1408, 1440}, {100, 144}, {20, 64}};
  for (const Case& c : cases) {
    Action a = p.a->encapsulate(ipv4_packet(c.size), p.ba);
    ASSERT_EQ(a.op, Op::WriteToNetwork);
    EXPECT_EQ(a.data.size(), c.message) << c.size;
    Action b = p.b->decapsulate(copy(a), p.bb);
    ASSERT_EQ(b.op, Op::WriteToTunnelV4) << c.size;
    EXPECT_EQ(b.data.size(), c.size);
  }
}

TEST(Indices, AreRandomThirtyTwoBitValues) {
  Pair p;
  std::set<uint32_t> seen;
  bool any_high = false;
  Action init = p.a->encapsulate({}, p.ba);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(type_of(init), msg::kTypeInitiation);
    const uint32_t sender = msg::load32(init.data.data() + msg::init::kSender);
    seen.insert(sender);
    any_high |= sender >= (1u << 16);
    p.clock.advance(5334ms);  // each retransmission takes a fresh index
    init = p.a->update_timers(p.ba);
  }
  EXPECT_GE(seen.size(), 15u);
  EXPECT_TRUE(any_high);
  // Consecutive handshakes are not a counter apart.
  std::vector<uint32_t> v(seen.begin(), seen.end());
  int adjacent = 0;
  for (size_t i = 1; i < v.size(); ++i) adjacent += v[i] - v[i - 1] == 1;
  EXPECT_LT(adjacent, 2);
}

TEST(Rekey, TheResponderRenewsOnTheMessageCountToo) {
  Pair p;
  p.handshake();
  TunnelInspector::current(*p.b)->send_counter = kRekeyAfterMessages - 1;
  ASSERT_EQ(p.b->encapsulate(ipv4_packet(40), p.bb).op, Op::WriteToNetwork);
  Action r = p.b->update_timers(p.bb);
  ASSERT_EQ(type_of(r), msg::kTypeInitiation);
  Action resp = p.a->decapsulate(copy(r), p.ba);
  ASSERT_EQ(type_of(resp), msg::kTypeResponse);
  ASSERT_EQ(type_of(p.b->decapsulate(copy(resp), p.bb)), msg::kTypeTransport);
  EXPECT_LT(TunnelInspector::current(*p.b)->send_counter, 10u);
}

TEST(Timers, NewHandshakeAndRetransmitDeadlinesCarryMillisecondJitter) {
  std::set<int64_t> silence_waits, retransmit_waits;
  for (int round = 0; round < 12; ++round) {
    Pair p;
    // Retransmission: the caller learns the exact deadline and it holds to the millisecond.
    (void)p.a->encapsulate({}, p.ba);
    auto wait = p.a->time_to_next_timer();
    ASSERT_TRUE(wait);
    ASSERT_GE(*wait, kRekeyTimeout);
    ASSERT_LE(*wait, kRekeyTimeout + kRekeyTimeoutJitterMax);
    retransmit_waits.insert(std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count());
    p.clock.advance(*wait - 1ms);
    EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
    p.clock.advance(1ms);
    EXPECT_EQ(type_of(p.a->update_timers(p.ba)), msg::kTypeInitiation);

    // The handshake after unanswered data: 15 s plus jitter, found by stepping a millisecond.
    Pair q;
    q.handshake();
    Buffer sink;
    (void)q.a->encapsulate(ipv4_packet(60), sink);
    q.clock.advance(kNewHandshakeAfterSilence - 1ms);
    ASSERT_EQ(q.a->update_timers(q.ba).op, Op::Done);
    int64_t ms = kNewHandshakeAfterSilence.count() * 1000 - 1;
    while (type_of(q.a->update_timers(q.ba)) != msg::kTypeInitiation && ms < 16000) {
      q.clock.advance(1ms);
      ++ms;
    }
    EXPECT_LE(ms, 15333);
    silence_waits.insert(ms);
  }
  EXPECT_GT(retransmit_waits.size(), 3u);
  EXPECT_GT(silence_waits.size(), 3u);
}

TEST(Timestamps, NanosecondsAreRoundedDownToPowerOfTwoSteps) {
  Pair p;
  p.clock.advance(123'456'789ns);
  Action init = p.a->encapsulate({}, p.ba);
  ASSERT_EQ(type_of(p.b->decapsulate(copy(init), p.bb)), msg::kTypeResponse);
  const Timestamp& ts = TunnelInspector::peer_timestamp(*p.b);
  const uint32_t nanos =
      uint32_t{ts[8]} << 24 | uint32_t{ts[9]} << 16 | uint32_t{ts[10]} << 8 | ts[11];
  EXPECT_EQ(nanos & 0xffffff, 0u);
  EXPECT_EQ(nanos, 123'456'789u & ~0xffffffu);
}

TEST(CrossedInitiations, OurFreshKeypairStaysCurrentAndBothDirectionsWork) {
  Pair p;
  Action ia = p.a->encapsulate({}, p.ba);
  const auto init_a = copy(ia);
  Action ib = p.b->encapsulate({}, p.bb);
  const auto init_b = copy(ib);
  const auto resp_b = copy(p.b->decapsulate(init_a, p.bb));  // B answers A: B's next keypair
  const auto resp_a = copy(p.a->decapsulate(init_b, p.ba));  // A answers B: A's next keypair
  ASSERT_EQ(resp_a.size(), msg::resp::kSize);
  const auto keepalive_a = copy(p.a->decapsulate(resp_b, p.ba));  // A's own handshake done
  const auto keepalive_b = copy(p.b->decapsulate(resp_a, p.bb));  // B's own handshake done
  ASSERT_EQ(keepalive_a.size(), msg::data::kMinSize);
  ASSERT_EQ(keepalive_b.size(), msg::data::kMinSize);
  // Each keepalive lands on the other's unconfirmed keypair; it must not replace the keypair of
  // the handshake that side completed itself.
  EXPECT_EQ(p.b->decapsulate(keepalive_a, p.bb).op, Op::Done);
  EXPECT_EQ(p.a->decapsulate(keepalive_b, p.ba).op, Op::Done);
  ASSERT_TRUE(TunnelInspector::current(*p.a));
  ASSERT_TRUE(TunnelInspector::current(*p.b));
  EXPECT_TRUE(TunnelInspector::current(*p.a)->initiator);
  EXPECT_TRUE(TunnelInspector::current(*p.b)->initiator);
  for (int i = 0; i < 3; ++i) {
    p.send(*p.a, *p.b, ipv4_packet(64 + i));
    p.send(*p.b, *p.a, ipv4_packet(80 + i));
  }
  EXPECT_TRUE(TunnelInspector::current(*p.a)->initiator);
  EXPECT_TRUE(TunnelInspector::current(*p.b)->initiator);
}

}  // namespace
}  // namespace wg
