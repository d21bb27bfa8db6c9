// Transport data sealed and opened in steps (reserve under the lock, crypt anywhere, commit under
// the lock), engine against engine: the same rules as the one-call path, whatever the order in
// which the cryptography finishes.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/wireguard/pair.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using testing::Buffer;
using testing::copy;
using testing::ipv4_packet;
using testing::Pair;
using testing::type_of;
using Bytes_ = std::vector<uint8_t>;

// A packet placed where the tasks read it, at the payload offset of its own message buffer.
struct Slot {
  Buffer buf{};
  size_t size = 0;
  Ticket ticket;
  explicit Slot(const Bytes_& packet) : size(packet.size()) {
    std::copy(packet.begin(), packet.end(), buf.begin() + msg::data::kPayload);
  }
  Bytes packet() const { return {buf.data() + msg::data::kPayload, size}; }
};

// Seals with tickets, in the order given by `seal_order`.
std::vector<Bytes_> seal_all(Tunnel& t, std::vector<Slot>& slots,
                             const std::vector<size_t>& seal_order) {
  for (Slot& s : slots) EXPECT_TRUE(t.reserve_send(s.size, s.ticket));
  std::vector<Bytes_> out(slots.size());
  for (size_t i : seal_order) {
    const size_t n = Tunnel::seal(slots[i].ticket, slots[i].packet(), slots[i].buf);
    out[i].assign(slots[i].buf.begin(), slots[i].buf.begin() + static_cast<long>(n));
  }
  return out;
}

struct Opened {
  Opened() = default;
  explicit Opened(Bytes_ d) : datagram(std::move(d)) {}
  Bytes_ datagram;
  Ticket ticket;
  Error reserved = Error::None;
  bool ok = false;
};

TEST(Tickets, SealedOutOfOrderAndOpenedOutOfOrderArriveWhole) {
  Pair p;
  p.a->set_mtu(1420);
  p.handshake();
  std::vector<Bytes_> packets;
  std::vector<Slot> slots;
  for (size_t size : {20u, 100u, 1419u, 1420u, 77u}) {
    packets.push_back(ipv4_packet(size, static_cast<uint8_t>(size)));
    slots.emplace_back(packets.back());
  }
  const auto sealed = seal_all(*p.a, slots, {4, 2, 0, 3, 1});
  EXPECT_EQ(sealed[3].size(), 1452u);  // the MTU cap holds on this path too

  std::vector<Opened> opened(sealed.size());
  for (size_t i = 0; i < sealed.size(); ++i) {
    opened[i].datagram = sealed[i];
    opened[i].reserved = p.b->reserve_open(opened[i].datagram, opened[i].ticket);
    ASSERT_EQ(opened[i].reserved, Error::None) << i;
  }
  for (size_t i : {3, 0, 4, 1, 2})
    opened[i].ok = Tunnel::open(opened[i].ticket, opened[i].datagram);
  // Committed in the order they came, as the inbound consumer does.
  for (size_t i = 0; i < opened.size(); ++i) {
    ASSERT_TRUE(opened[i].ok) << i;
    auto& d = opened[i].datagram;
    MutBytes plain{d.data() + msg::data::kPayload, d.size() - msg::data::kOverhead};
    Action r = p.b->commit_open(opened[i].ticket, plain, p.bb);
    ASSERT_EQ(r.op, Op::WriteToTunnelV4) << i << " " << error_name(r.error);
    EXPECT_EQ(copy(r), packets[i]) << i;
  }
  // The one-call path goes on from the counters the tickets took.
  p.send(*p.a, *p.b, ipv4_packet(64));
  p.send(*p.b, *p.a, ipv4_packet(64));
}

TEST(Tickets, ACounterReservedTwiceCommitsOnceAndForgeriesNever) {
  Pair p;
  p.handshake();
  std::vector<Slot> one{Slot(ipv4_packet(60))};
  const Bytes_ d = seal_all(*p.a, one, {0})[0];

  // The same datagram twice in one batch: both pass the lookup, only the first commit holds.
  Opened first{d}, second{d}, forged{d};
  forged.datagram.back() ^= 1;
  for (Opened* o : {&first, &second, &forged}) {
    ASSERT_EQ(p.b->reserve_open(o->datagram, o->ticket), Error::None);
    o->ok = Tunnel::open(o->ticket, o->datagram);
  }
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_FALSE(forged.ok);
  auto plain = [](Opened& o) {
    return MutBytes{o.datagram.data() + msg::data::kPayload,
                    o.datagram.size() - msg::data::kOverhead};
  };
  EXPECT_EQ(p.b->commit_open(first.ticket, plain(first), p.bb).op, Op::WriteToTunnelV4);
  Action again = p.b->commit_open(second.ticket, plain(second), p.bb);
  EXPECT_EQ(again.error, Error::DuplicateCounter);
  // Once committed, the lookup itself refuses it.
  Ticket t;
  EXPECT_EQ(p.b->reserve_open(d, t), Error::DuplicateCounter);
}

TEST(Tickets, ReservationsRefusedWhereTheOneCallPathMustDecide) {
  struct Case {
    const char* name;
    bool handshake;
    bool queued;
    size_t size;
    bool reserved;
  } cases[] = {
      {"no session", false, false, 60, false},
      {"packets wait for the session", false, true, 60, false},
      {"empty packet (a keepalive)", true, false, 0, false},
      {"too large", true, false, kMaxPacketSize + 1, false},
      {"session, nothing waiting", true, false, 60, true},
  };
  for (const Case& c : cases) {
    Pair p;
    if (c.handshake) p.handshake();
    if (c.queued) {
      // A's session is there, but of the packets that waited for it only the first is out yet:
      // a new packet must not overtake the others.
      Action init = p.a->encapsulate(ipv4_packet(50, 1), p.ba);
      (void)p.a->encapsulate(ipv4_packet(50, 2), p.ba);
      Action resp = p.b->decapsulate(copy(init), p.bb);
      ASSERT_EQ(type_of(resp), msg::kTypeResponse);
      ASSERT_EQ(type_of(p.a->decapsulate(copy(resp), p.ba)), msg::kTypeTransport);
      Ticket t;
      EXPECT_FALSE(p.a->reserve_send(c.size, t)) << c.name;
      ASSERT_EQ(type_of(p.a->decapsulate({}, p.ba)), msg::kTypeTransport);
      EXPECT_TRUE(p.a->reserve_send(c.size, t)) << c.name << ", once drained";
      continue;
    }
    Ticket t;
    EXPECT_EQ(p.a->reserve_send(c.size, t), c.reserved) << c.name;
    EXPECT_EQ(t.keypair != nullptr, c.reserved) << c.name;
  }
  // Handshake messages are not tickets' business.
  Pair p;
  Action init = p.a->encapsulate({}, p.ba);
  Ticket t;
  EXPECT_EQ(p.b->reserve_open(copy(init), t), Error::WrongPacketType);
  const Bytes_ runt{4, 0, 0, 0, 1};
  EXPECT_EQ(p.b->reserve_open(runt, t), Error::IncorrectPacketLength);
}

// b answered a's initiation and holds q1 back for the session; a's keepalive that would confirm
// it is lost. Returns a's next datagram, carrying from_a, looked up and opened at b, not committed.
void confirming_datagram(Pair& p, const Bytes_& from_a, const Bytes_& q1, Opened& o) {
  Action init = p.a->encapsulate({}, p.ba);
  Action resp = p.b->decapsulate(copy(init), p.bb);
  EXPECT_EQ(p.b->encapsulate(q1, p.bb).op, Op::Done);
  ASSERT_EQ(type_of(p.a->decapsulate(copy(resp), p.ba)), msg::kTypeTransport);  // keepalive, lost
  std::vector<Slot> slots{Slot(from_a)};
  o = Opened{seal_all(*p.a, slots, {0})[0]};
  ASSERT_EQ(p.b->reserve_open(o.datagram, o.ticket), Error::None);
  ASSERT_TRUE(Tunnel::open(o.ticket, o.datagram));
}

TEST(Tickets, AConfirmingPacketCommittedLaterStillReleasesTheQueueFirst) {
  Pair p;
  const auto from_a = ipv4_packet(90, 5), q1 = ipv4_packet(100, 1);
  Opened o;
  ASSERT_NO_FATAL_FAILURE(confirming_datagram(p, from_a, q1, o));
  MutBytes plain{o.datagram.data() + msg::data::kPayload, o.datagram.size() - msg::data::kOverhead};
  Action r = p.b->commit_open(o.ticket, plain, p.bb);
  ASSERT_EQ(type_of(r), msg::kTypeTransport);  // q1 first
  Action q = p.a->decapsulate(copy(r), p.ba);
  ASSERT_EQ(q.op, Op::WriteToTunnelV4);
  EXPECT_EQ(copy(q), q1);
  Action held = p.b->decapsulate({}, p.bb);
  ASSERT_EQ(held.op, Op::WriteToTunnelV4);
  EXPECT_EQ(copy(held), from_a);
}

// Found by fuzz_wg_datapath: a confirming packet looked up in time but committed after its keypair
// expired confirmed a session that could not send, and the packet it held back came out in the
// engine's buffer, where the node's consumer (which keeps a pointer into the datagram) does not
// look. Now it is refused like a late lookup, and nothing is confirmed or released.
TEST(Tickets, AConfirmingPacketCommittedAfterItsKeypairExpiredIsRefused) {
  Pair p;
  const auto from_a = ipv4_packet(90, 5), q1 = ipv4_packet(100, 1);
  Opened o;
  ASSERT_NO_FATAL_FAILURE(confirming_datagram(p, from_a, q1, o));
  p.clock.advance(kRejectAfterTime);
  MutBytes plain{o.datagram.data() + msg::data::kPayload, o.datagram.size() - msg::data::kOverhead};
  Action r = p.b->commit_open(o.ticket, plain, p.bb);
  EXPECT_EQ(r.op, Op::Err);
  EXPECT_EQ(r.error, Error::ConnectionExpired);
  EXPECT_EQ(p.b->decapsulate({}, p.bb).op, Op::Done);  // nothing held back, nothing released
  EXPECT_FALSE(p.b->time_since_last_handshake());      // no session was confirmed
}

TEST(Tickets, AKeypairDroppedMeanwhileStaysAliveForItsTicketButIsNotCommitted) {
  Pair p;
  p.handshake();
  std::vector<Slot> slots{Slot(ipv4_packet(70)), Slot(ipv4_packet(71))};
  for (Slot& s : slots) ASSERT_TRUE(p.a->reserve_send(s.size, s.ticket));
  Opened o{};
  {
    const size_t n = Tunnel::seal(slots[0].ticket, slots[0].packet(), slots[0].buf);
    o.datagram.assign(slots[0].buf.begin(), slots[0].buf.begin() + static_cast<long>(n));
    ASSERT_EQ(p.b->reserve_open(o.datagram, o.ticket), Error::None);
  }
  // Both engines erase their keys (no handshake for three reject periods).
  p.clock.advance(kRejectAfterTime * 3 + 1s);
  EXPECT_EQ(p.a->update_timers(p.ba).op, Op::Err);
  EXPECT_EQ(p.b->update_timers(p.bb).op, Op::Err);
  // The tickets still hold their keys: sealing and opening work (ASan would see a freed key).
  const size_t n = Tunnel::seal(slots[1].ticket, slots[1].packet(), slots[1].buf);
  EXPECT_EQ(n, msg::data::kOverhead + 80);
  ASSERT_TRUE(Tunnel::open(o.ticket, o.datagram));
  MutBytes plain{o.datagram.data() + msg::data::kPayload, o.datagram.size() - msg::data::kOverhead};
  EXPECT_EQ(p.b->commit_open(o.ticket, plain, p.bb).error, Error::WrongIndex);
}

}  // namespace
}  // namespace wg
