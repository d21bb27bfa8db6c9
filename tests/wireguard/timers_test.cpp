// The timer rules on a fake clock.
#include <gtest/gtest.h>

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

// Answers a fresh initiation from A and completes the handshake.
void complete(Pair& p, const std::vector<uint8_t>& init) {
  // The ASSERT checks here only leave this helper, so a caller carries on after a failure. The two
  // engines write to separate buffers: B's output goes to bb and A's to ba.
  Action resp = p.b->decapsulate(init, p.bb);
  ASSERT_EQ(type_of(resp), msg::kTypeResponse) << error_name(resp.error);
  Action confirm = p.a->decapsulate(copy(resp), p.ba);
  ASSERT_EQ(confirm.op, Op::WriteToNetwork);
  Action r = p.b->decapsulate(copy(confirm), p.bb);
  // The confirmation may be a keepalive or a packet A had waiting, so B can report Done, hand over
  // a packet or release one of its own. Only an error is ruled out.
  ASSERT_NE(r.op, Op::Err) << error_name(r.error);
}

// The clock has not moved, so even A's 25 s persistent keepalive must not start a handshake from
// the first tick.
TEST(Timers, NothingHappensOnTheFirstTickOfAFreshEngine) {
  Pair p(uint16_t{25});
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  EXPECT_EQ(p.b->update_timers(p.bb).op, Op::Done);
  // The start then asks for the initiation itself.
  EXPECT_EQ(type_of(p.a->encapsulate({}, p.ba)), msg::kTypeInitiation);
}

TEST(Timers, LostInitiationIsRetransmittedAfterTheRekeyTimeout) {
  Pair p;
  const auto lost = copy(p.a->encapsulate({}, p.ba));
  p.clock.advance(4999ms);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  // The total is now 4999 + 335 = 5334 ms, so the retransmission is due whatever jitter was drawn.
  p.clock.advance(334ms + 1ms);  // past 5 s plus the largest jitter
  Action again = p.a->update_timers(p.ba);
  ASSERT_EQ(type_of(again), msg::kTypeInitiation);
  // Taken out of ba before A handles the stale response with that same buffer.
  const auto fresh = copy(again);
  EXPECT_NE(fresh, lost);  // a new ephemeral key and index, not a resend
  // The lost one turns up late: its response names a superseded index.
  Action stale = p.b->decapsulate(lost, p.bb);
  ASSERT_EQ(type_of(stale), msg::kTypeResponse);
  EXPECT_EQ(p.a->decapsulate(copy(stale), p.ba).error, Error::WrongIndex);
  p.clock.advance(1s);
  complete(p, fresh);
  ASSERT_TRUE(p.a->time_since_last_handshake());
}

TEST(Timers, HandshakeAttemptsGiveUpAfterTheAttemptTimeAndDropWaitingPackets) {
  Pair p;
  ASSERT_EQ(type_of(p.a->encapsulate(ipv4_packet(50), p.ba)), msg::kTypeInitiation);
  int initiations = 0;
  bool gave_up = false;
  // 400 ticks of 250 ms bound the loop at 100 s, beyond the 90 s after which attempts stop.
  for (int tick = 0; tick < 100 * 4 && !gave_up; ++tick) {
    p.clock.advance(250ms);
    Action r = p.a->update_timers(p.ba);
    if (r.op == Op::WriteToNetwork && type_of(r) == msg::kTypeInitiation) ++initiations;
    if (r.op == Op::Err) {
      EXPECT_EQ(r.error, Error::ConnectionExpired);
      gave_up = true;
    }
  }
  EXPECT_TRUE(gave_up);
  // A wait of 5 to 5.333 s is noticed on a 250 ms tick after 5 to 5.5 s. Over 90 s that gives from
  // 90 / 5.5 = 16 to 90 / 5 = 18 retransmissions; the initiation sent before the loop is not
  // counted.
  EXPECT_GE(initiations, 16);
  EXPECT_LE(initiations, 18);
  EXPECT_EQ(TunnelInspector::queued(*p.a), 0u);
  // Quiet afterwards, until new traffic asks again.
  p.clock.advance(30s);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  EXPECT_EQ(type_of(p.a->encapsulate(ipv4_packet(50), p.ba)), msg::kTypeInitiation);
}

TEST(Timers, AfterAGiveUpTheNextInitiationKeepsTheRekeyTimeoutFromTheLastOne) {
  Pair p;
  ASSERT_EQ(type_of(p.a->encapsulate(ipv4_packet(50), p.ba)), msg::kTypeInitiation);
  // Fake time since the last initiation left A. The first one went out just above with the clock
  // at the same instant, so zero is the right start.
  Duration since_last{};
  bool gave_up = false;
  for (int tick = 0; tick < 100 * 10 && !gave_up; ++tick) {
    p.clock.advance(100ms);
    since_last += 100ms;
    Action r = p.a->update_timers(p.ba);
    if (r.op == Op::WriteToNetwork && type_of(r) == msg::kTypeInitiation) since_last = {};
    gave_up = r.op == Op::Err;
  }
  ASSERT_TRUE(gave_up);
  // The steps below need a positive wait. If the last retransmission was 3.2 s ago, for example,
  // wait is 1.8 s; at 5 s or more there would be no spacing left to observe.
  ASSERT_LT(since_last, 5s) << "the last retransmission came less than 5 s before the give-up";
  // Traffic at once asks for a handshake: it waits for the spacing, with the packet queued.
  Action early = p.a->encapsulate(ipv4_packet(50), p.ba);
  EXPECT_EQ(early.op, Op::Done);
  // Exactly one: the give-up dropped the packet that started the first handshake, and only the new
  // one waits.
  EXPECT_EQ(TunnelInspector::queued(*p.a), 1u);
  const Duration wait = 5s - since_last;
  ASSERT_TRUE(p.a->time_to_next_timer());
  EXPECT_EQ(*p.a->time_to_next_timer(), wait) << "the timer task wakes when it is allowed";
  p.clock.advance(wait - 1ms);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  // One millisecond early, neither the timer nor further traffic gets an initiation out. This
  // packet joins the queue behind the earlier one.
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(50), p.ba).op, Op::Done);
  p.clock.advance(1ms);
  Action init = p.a->update_timers(p.ba);
  ASSERT_EQ(type_of(init), msg::kTypeInitiation);
  // The waiting packets go once the handshake completes.
  Action resp = p.b->decapsulate(copy(init), p.bb);
  ASSERT_EQ(type_of(resp), msg::kTypeResponse);
  Action first = p.a->decapsulate(copy(resp), p.ba);
  ASSERT_EQ(first.op, Op::WriteToNetwork);
  // A confirms the session with a waiting packet instead of an empty keepalive, so carried is the
  // packet's size and not 0.
  EXPECT_EQ(first.carried, 50u);
}

TEST(Timers, RekeyAfterTimeStartsANewHandshakeAndKeepsTrafficFlowing) {
  Pair p;
  p.handshake();
  // One second short of the 120 s at which sending makes the initiator renew, so the tick after
  // this packet stays quiet.
  p.clock.advance(119s);
  p.send(*p.a, *p.b, ipv4_packet(60));
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  p.clock.advance(1s);
  p.send(*p.a, *p.b, ipv4_packet(60));  // still sent on the old keypair
  // Sending only marks the renewal as due: encapsulate returned the data message, and the
  // initiation comes from the next tick.
  Action init = p.a->update_timers(p.ba);
  ASSERT_EQ(type_of(init), msg::kTypeInitiation);
  complete(p, copy(init));
  EXPECT_EQ(*p.a->time_since_last_handshake(), 0s);
  p.send(*p.a, *p.b, ipv4_packet(60));
  p.send(*p.b, *p.a, ipv4_packet(60));
}

TEST(Timers, ResponderDoesNotRekeyOnAge) {
  Pair p;
  p.handshake();
  // Past the 120 s at which A would renew after sending. B answered the handshake, so age alone
  // gives it no reason to start one.
  p.clock.advance(125s);
  p.send(*p.b, *p.a, ipv4_packet(60));
  EXPECT_EQ(p.b->update_timers(p.bb).op, Op::Done);
}

// A sends no data here, so the 120 s rule for sending does not apply. Receiving triggers renewal
// from 165 s, which leaves 15 s for the handshake before the keypair is refused at 180 s.
TEST(Timers, InitiatorRekeysWhenReceivingLateInTheKeypairsLife) {
  Pair p;
  p.handshake();
  p.clock.advance(164s);
  p.send(*p.b, *p.a, ipv4_packet(60));
  // Traffic from B only: A answers with nothing but must renew.
  p.clock.advance(1s);
  p.send(*p.b, *p.a, ipv4_packet(60));
  Action r = p.a->update_timers(p.ba);
  EXPECT_EQ(type_of(r), msg::kTypeInitiation);
}

TEST(Timers, MessageLimitsRekeyThenRejectTheKeypair) {
  Pair p;
  p.handshake();
  p.clock.advance(kRekeyTimeout);  // initiations keep their spacing from the handshake's own
  // The next packet takes the last counter below the limit and brings send_counter up to it, so
  // that one send makes the renewal due. B accepts the jump because its replay window moves
  // forward to any higher counter below the reject limit.
  TunnelInspector::current(*p.a)->send_counter = kRekeyAfterMessages - 1;
  p.send(*p.a, *p.b, ipv4_packet(60));
  Action init = p.a->update_timers(p.ba);
  ASSERT_EQ(type_of(init), msg::kTypeInitiation);

  Pair q;
  q.handshake();
  q.clock.advance(kRekeyTimeout);
  // At this limit nothing more may be sealed with the keypair, so encapsulate has to queue the
  // packet and ask for a handshake instead.
  TunnelInspector::current(*q.a)->send_counter = kRejectAfterMessages;
  Action r = q.a->encapsulate(ipv4_packet(60), q.ba);
  EXPECT_EQ(type_of(r), msg::kTypeInitiation);  // the packet waits for the new session
  EXPECT_EQ(TunnelInspector::queued(*q.a), 1u);
}

TEST(Timers, KeypairIsRejectedAfterTheRejectTime) {
  Pair p;
  p.handshake();
  p.clock.advance(180s);
  const auto pkt = ipv4_packet(60);
  Action r = p.a->encapsulate(pkt, p.ba);
  EXPECT_EQ(type_of(r), msg::kTypeInitiation);
  // B no longer accepts or sends on it either.
  Action from_b = p.b->encapsulate(pkt, p.bb);
  // B may ask for a handshake of its own or just queue the packet; what matters is that no data
  // leaves on the expired keypair.
  EXPECT_NE(type_of(from_b), msg::kTypeTransport);
  complete(p, copy(r));
  p.send(*p.a, *p.b, pkt);
}

TEST(Timers, PassiveKeepaliveAfterReceivingWithoutSending) {
  Pair p;
  p.handshake();
  p.send(*p.b, *p.a, ipv4_packet(60));
  p.clock.advance(9s);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  // The packet from B is now 10 s old and A has sent nothing since, which is when the passive
  // keepalive falls due.
  p.clock.advance(1s);
  Action k = p.a->update_timers(p.ba);
  ASSERT_EQ(k.op, Op::WriteToNetwork);
  EXPECT_EQ(k.data.size(), 32u);  // an empty transport message
  EXPECT_EQ(p.b->decapsulate(copy(k), p.bb).op, Op::Done);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);  // once only
}

TEST(Timers, SentDataWithoutAnyReplyStartsAHandshakeAfterFifteenSeconds) {
  Pair p;
  p.handshake();
  // The deadline runs from the unanswered packet, not from the handshake: at the quiet tick below
  // the handshake is 15 s old but the packet only 14 s.
  p.clock.advance(1s);
  Buffer sink;
  (void)p.a->encapsulate(ipv4_packet(60), sink);  // lost: B never sees it
  p.clock.advance(14s);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  p.clock.advance(1334ms);  // past 15 s plus the largest jitter
  EXPECT_EQ(type_of(p.a->update_timers(p.ba)), msg::kTypeInitiation);
}

TEST(Timers, PersistentKeepaliveKeepsTheSessionAlive) {
  Pair p(uint16_t{25});
  p.handshake();
  p.clock.advance(24s);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
  // A's confirming keepalive at time 0 began the interval, so 24 s is too early and 25 s is due.
  // Sending restarts it, which keeps the tick at 26 s quiet.
  p.clock.advance(1s);
  Action k = p.a->update_timers(p.ba);
  ASSERT_EQ(k.op, Op::WriteToNetwork);
  EXPECT_EQ(k.data.size(), 32u);
  p.clock.advance(1s);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Done);
}

TEST(Timers, PersistentKeepaliveStartsAHandshakeWhenThereIsNoSession) {
  Pair p(uint16_t{25});
  p.clock.advance(25s);
  // Without a session there is no key to seal a keepalive with, so the due interval asks for a
  // handshake instead.
  EXPECT_EQ(type_of(p.a->update_timers(p.ba)), msg::kTypeInitiation);
}

TEST(Timers, KeysAreErasedAfterThreeRejectPeriods) {
  Pair p;
  p.handshake();
  p.clock.advance(539s);
  // 539 s is one second short of 3 * 180 s. Other output is allowed on this tick; only the expiry
  // must not happen yet.
  EXPECT_NE(p.a->update_timers(p.ba).error, Error::ConnectionExpired);
  p.clock.advance(1s);
  Action r = p.a->update_timers(p.ba);
  EXPECT_EQ(r.op, Op::Err);
  EXPECT_EQ(r.error, Error::ConnectionExpired);
  EXPECT_EQ(TunnelInspector::current(*p.a), nullptr);
  // The last handshake time stays known.
  EXPECT_EQ(*p.a->time_since_last_handshake(), 540s);
}

TEST(Timers, CookieReplyUnderLoadIsHonouredByTheRetransmission) {
  AlwaysLoaded load;
  Pair p(std::nullopt, &load);
  Action init = p.a->encapsulate({}, p.ba);
  Action cookie =
      p.b->decapsulate(copy(init), p.bb, std::vector<uint8_t>{198, 18, 0, 1, 0xca, 0x6c});
  ASSERT_EQ(cookie.op, Op::WriteToNetwork);
  ASSERT_EQ(type_of(cookie), msg::kTypeCookieReply);
  ASSERT_EQ(cookie.data.size(), 64u);
  // A stores the cookie and sends nothing at once; it is used when the timer produces the next
  // initiation.
  EXPECT_EQ(p.a->decapsulate(copy(cookie), p.ba).op, Op::Done);
  p.clock.advance(5400ms);
  Action again = p.a->update_timers(p.ba);
  ASSERT_EQ(type_of(again), msg::kTypeInitiation);
  // The cookie is bound to the sender's address: from another address it fails again.
  EXPECT_EQ(
      type_of(p.b->decapsulate(copy(again), p.bb, std::vector<uint8_t>{198, 18, 0, 2, 0xca, 0x6c})),
      msg::kTypeCookieReply);
  // The very same initiation is still acceptable, because the cookie reply was sent without
  // recording its timestamp. Otherwise B would refuse it here as a replay.
  Action resp =
      p.b->decapsulate(copy(again), p.bb, std::vector<uint8_t>{198, 18, 0, 1, 0xca, 0x6c});
  ASSERT_EQ(type_of(resp), msg::kTypeResponse) << error_name(resp.error);
  EXPECT_EQ(p.a->decapsulate(copy(resp), p.ba).op, Op::WriteToNetwork);
}

TEST(Timers, ForgedCookieReplyIsRefused) {
  AlwaysLoaded load;
  Pair p(std::nullopt, &load);
  Action init = p.a->encapsulate({}, p.ba);
  auto cookie = copy(p.b->decapsulate(copy(init), p.bb));
  // Byte 40 lies in the encrypted cookie, after the 32 bytes of type, receiver index and nonce.
  // The index still matches, so the reply gets as far as the tag check and fails there.
  cookie[40] ^= 1;
  EXPECT_EQ(p.a->decapsulate(cookie, p.ba).error, Error::InvalidAeadTag);
}

TEST(Timers, ReplayedInitiationIsRefused) {
  Pair p;
  const auto init = copy(p.a->encapsulate({}, p.ba));
  ASSERT_EQ(type_of(p.b->decapsulate(init, p.bb)), msg::kTypeResponse);
  p.clock.advance(1s);
  // The timestamp is sealed inside the message, so a later clock does not renew it: B needs one
  // strictly newer than the last it accepted.
  EXPECT_EQ(p.b->decapsulate(init, p.bb).error, Error::WrongTai64nTimestamp);
}

}  // namespace
}  // namespace wg
