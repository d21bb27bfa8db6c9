/*
 * Plays two tunnel endpoints against each other in one process: what encapsulate or decapsulate
 * returns on one side is fed by hand to decapsulate on the other, so each test decides which
 * datagram arrives, in what order and how often. A session takes three messages: initiation,
 * response, and a first transport message from the initiator that confirms the keys. Tests about
 * data run that exchange first through the pair's handshake(). A result's bytes lie in the output
 * buffer given to the call, so they are copied wherever that buffer is used again before they are
 * read. Elapsed times follow the pair's clock, which the tests advance themselves.
 */
#include "wireguard/tunnel.h"

#include <gtest/gtest.h>

#include "tests/wireguard/pair.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using testing::Buffer;
using testing::copy;
using testing::ipv4_packet;
using testing::Pair;
using testing::type_of;

TEST(Handshake, CompletesAndCarriesDataBothWays) {
  Pair p;
  // The age is an optional that stays empty until a handshake completes, so it has to be tested
  // before it is dereferenced.
  EXPECT_FALSE(p.a->time_since_last_handshake());
  p.handshake();
  ASSERT_TRUE(p.a->time_since_last_handshake());
  ASSERT_TRUE(p.b->time_since_last_handshake());
  p.clock.advance(3s);
  EXPECT_EQ(*p.a->time_since_last_handshake(), 3s);
  // A bare IPv4 header, one byte more, two exact multiples of 16, and 1420, which is padded to
  // 1424.
  for (size_t size : {20u, 21u, 64u, 512u, 1420u}) {
    p.send(*p.a, *p.b, ipv4_packet(size, 3));
    p.send(*p.b, *p.a, ipv4_packet(size, 7));
  }
}

TEST(Handshake, PresharedKeyMustMatch) {
  Key psk{};
  psk[0] = 9;
  Pair same(std::nullopt, nullptr, psk, psk);
  same.handshake();

  // One side has the preshared key and the other has none. The key first enters with the response,
  // so B still accepts the initiation and answers; the mismatch shows only when A opens that
  // answer, as a failed tag, and A then records no handshake.
  Pair differ(std::nullopt, nullptr, psk, std::nullopt);
  Action init = differ.a->encapsulate({}, differ.ba);
  Action resp = differ.b->decapsulate(init.data, differ.bb);
  ASSERT_EQ(resp.op, Op::WriteToNetwork);
  Action r = differ.a->decapsulate(resp.data, differ.ba);
  EXPECT_EQ(r.op, Op::Err);
  EXPECT_EQ(r.error, Error::InvalidAeadTag);
  EXPECT_FALSE(differ.a->time_since_last_handshake());
}

TEST(Handshake, InitiationFromAnUnknownKeyIsRefused) {
  Pair p;
  const auto stranger = generate_keypair();
  // The stranger knows B's public key, but B only accepts its configured peer.
  Tunnel s(PeerConfig{stranger.private_key, public_key_of(p.b_key), std::nullopt, std::nullopt, 5},
           p.clock);
  Buffer out;
  Action init = s.encapsulate({}, out);
  Action r = p.b->decapsulate(init.data, p.bb);
  EXPECT_EQ(r.op, Op::Err);
  // Not InvalidMac: mac1 is keyed with B's public key, which the stranger knows, so the message
  // passes that check. It is refused only once the sender's static key has been decrypted and
  // compared with the configured peer.
  EXPECT_EQ(r.error, Error::WrongKey);
}

TEST(Handshake, PacketsWaitingForTheSessionGoOutInOrder) {
  Pair p;
  const auto p1 = ipv4_packet(100, 1), p2 = ipv4_packet(200, 2), p3 = ipv4_packet(300, 3);
  Action init = p.a->encapsulate(p1, p.ba);
  ASSERT_EQ(type_of(init), msg::kTypeInitiation);
  EXPECT_EQ(init.carried, 0u);  // the packet waits: counted when it goes out
  // Copied now, because the encapsulate calls below are given the same output buffer before B
  // reads the initiation.
  const auto init_bytes = copy(init);
  // A handshake is under way: no second initiation.
  EXPECT_EQ(p.a->encapsulate(p2, p.ba).op, Op::Done);
  EXPECT_EQ(p.a->encapsulate(p3, p.ba).op, Op::Done);
  EXPECT_EQ(p.a->encapsulate({}, p.ba).op, Op::Done);

  Action resp = p.b->decapsulate(init_bytes, p.bb);
  EXPECT_EQ(resp.carried, 0u);
  const auto resp_bytes = copy(resp);
  std::vector<std::vector<uint8_t>> wire;
  std::vector<size_t> carried;
  // One call yields at most one datagram. The response itself brings out the first packet, sealed,
  // while the other two stay queued until asked for. That packet also confirms the keys to B, so
  // no separate keepalive appears among the three.
  Action first = p.a->decapsulate(resp_bytes, p.ba);
  ASSERT_EQ(first.op, Op::WriteToNetwork);
  wire.push_back(copy(first));
  carried.push_back(first.carried);
  for (;;) {  // the caller drains with empty datagrams
    Action next = p.a->decapsulate({}, p.ba);
    if (next.op == Op::Done) break;
    ASSERT_EQ(next.op, Op::WriteToNetwork);
    wire.push_back(copy(next));
    carried.push_back(next.carried);
  }
  ASSERT_EQ(wire.size(), 3u);
  // Each released packet is reported with its own length, for the sender's counters.
  EXPECT_EQ(carried, (std::vector<size_t>{100, 200, 300}));
  const std::vector<uint8_t>* expect[] = {&p1, &p2, &p3};
  for (size_t i = 0; i < 3; ++i) {
    Action got = p.b->decapsulate(wire[i], p.bb);
    ASSERT_EQ(got.op, Op::WriteToTunnelV4);
    EXPECT_EQ(copy(got), *expect[i]);
  }
}

TEST(Handshake, ResponderSendsOnlyAfterTheInitiatorConfirms) {
  Pair p;
  Action init = p.a->encapsulate({}, p.ba);
  Action resp = p.b->decapsulate(copy(init), p.bb);
  const auto resp_bytes = copy(resp);
  const auto pkt = ipv4_packet(60);
  // B has keys but no proof A has them: the packet waits.
  EXPECT_EQ(p.b->encapsulate(pkt, p.bb).op, Op::Done);
  EXPECT_EQ(TunnelInspector::queued(*p.b), 1u);
  // A has nothing queued, so it confirms the keys with an empty transport message instead of a
  // packet.
  Action keepalive = p.a->decapsulate(resp_bytes, p.ba);
  EXPECT_EQ(keepalive.carried, 0u);
  // Opening the keepalive is B's proof, and the same call hands back the waiting packet, sealed
  // for the network.
  Action released = p.b->decapsulate(copy(keepalive), p.bb);
  ASSERT_EQ(released.op, Op::WriteToNetwork);
  EXPECT_EQ(released.carried, pkt.size());
  Action got = p.a->decapsulate(copy(released), p.ba);
  ASSERT_EQ(got.op, Op::WriteToTunnelV4);
  EXPECT_EQ(copy(got), pkt);
}

TEST(Transport, PadsToSixteenAndStripsByTheIpLength) {
  Pair p;
  p.handshake();
  for (size_t size : {20u, 33u, 47u, 48u, 1419u}) {
    Action a = p.a->encapsulate(ipv4_packet(size), p.ba);
    ASSERT_EQ(a.op, Op::WriteToNetwork);
    // The 32 bytes are a 16-byte header and a 16-byte tag. A size of 33 pads to 48 and gives 80;
    // 48 is already a multiple and gives 80 as well; 20 pads to 32 and gives 64.
    EXPECT_EQ(a.data.size(), 32 + (size + 15) / 16 * 16) << size;
    Action b = p.b->decapsulate(copy(a), p.bb);
    // Padding carries no length of its own, so B recovers the size from the total length in the IP
    // header.
    EXPECT_EQ(b.data.size(), size);
  }
}

TEST(Transport, ReplayedAndTamperedDatagramsAreDroppedWithoutHarm) {
  Pair p;
  p.handshake();
  const auto pkt = ipv4_packet(80);
  const auto d1 = copy(p.a->encapsulate(pkt, p.ba));
  const auto d2 = copy(p.a->encapsulate(pkt, p.ba));
  // The later counter arrives first and moves the window forward; the earlier one is then still
  // acceptable, but only once.
  EXPECT_EQ(p.b->decapsulate(d2, p.bb).op, Op::WriteToTunnelV4);
  EXPECT_EQ(p.b->decapsulate(d1, p.bb).op, Op::WriteToTunnelV4);  // reordered, within the window
  Action again = p.b->decapsulate(d1, p.bb);
  EXPECT_EQ(again.error, Error::DuplicateCounter);

  auto tampered = copy(p.a->encapsulate(pkt, p.ba));
  // Byte 40 lies in the ciphertext, which starts after the 16-byte header and runs to byte 95
  // here, so only the tag check can notice the change.
  tampered[40] ^= 0x80;
  EXPECT_EQ(p.b->decapsulate(tampered, p.bb).error, Error::InvalidAeadTag);
  // A forged packet must not burn its counter: the genuine one still arrives.
  tampered[40] ^= 0x80;
  EXPECT_EQ(p.b->decapsulate(tampered, p.bb).op, Op::WriteToTunnelV4);

  auto wrong_index = copy(p.a->encapsulate(pkt, p.ba));
  // Bytes 4 to 7 name the receiving session. The type field before them is intact, so the datagram
  // is recognised as transport and fails at the session lookup.
  wrong_index[4] ^= 0xff;
  EXPECT_EQ(p.b->decapsulate(wrong_index, p.bb).error, Error::WrongIndex);
  p.send(*p.a, *p.b, pkt);
}

TEST(Transport, MalformedDatagramsGetErrorsAndLeaveTheSessionIntact) {
  Pair p;
  p.handshake();
  // An initiation from an unrelated pair: right in type and length, but its mac1 is made for a
  // different responder key.
  const auto init = [&] {
    Pair q;
    return copy(q.a->encapsulate({}, q.ba));
  }();
  ASSERT_EQ(init.size(), msg::init::kSize);
  const std::vector<uint8_t> short_init(init.begin(), init.begin() + msg::init::kSize - 1);
  std::vector<uint8_t> bad_mac = init;
  bad_mac[120] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Error error;
  };
  // The type is the whole four-byte field, so three bytes cannot hold it and a 4 with a reserved
  // byte set is not transport. That case is also too short, which shows that the type is judged
  // before the length. Sixteen bytes make a transport header but leave no room for the tag.
  const Case cases[] = {
      {"three bytes", {4, 0, 0}, Error::IncorrectPacketLength},
      {"unknown type", std::vector<uint8_t>(64, 9), Error::WrongPacketType},
      {"type with reserved bits", {4, 0, 0, 1, 0, 0, 0, 0}, Error::WrongPacketType},
      {"short transport", std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       Error::IncorrectPacketLength},
      {"short initiation", short_init, Error::IncorrectPacketLength},
      {"initiation for another key", init, Error::InvalidMac},
      {"initiation with bad mac1", bad_mac, Error::InvalidMac},
      {"response of wrong size", std::vector<uint8_t>{2, 0, 0, 0, 1}, Error::IncorrectPacketLength},
      {"cookie reply of wrong size", std::vector<uint8_t>{3, 0, 0, 0},
       Error::IncorrectPacketLength},
  };
  for (const Case& c : cases) {
    Action r = p.b->decapsulate(c.bytes, p.bb);
    EXPECT_EQ(r.op, Op::Err) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what << ": " << error_name(r.error);
  }
  p.send(*p.a, *p.b, ipv4_packet(100));
  p.send(*p.b, *p.a, ipv4_packet(100));
}

TEST(Transport, DecryptedNonIpOrOverlongPacketsAreRefused) {
  Pair p;
  p.handshake();
  auto not_ip = ipv4_packet(40);
  // The high nibble is the IP version, here 1. A seals the packet regardless; the refusal comes
  // from B after decryption.
  not_ip[0] = 0x15;
  EXPECT_EQ(p.b->decapsulate(copy(p.a->encapsulate(not_ip, p.ba)), p.bb).error,
            Error::InvalidPacket);
  auto overlong = ipv4_packet(40);
  // Byte 3 is the low byte of the IPv4 total length. The 40 bytes are padded to 48, so 49 claims
  // one byte more than was decrypted.
  overlong[3] = 49;  // past the padded plaintext too
  EXPECT_EQ(p.b->decapsulate(copy(p.a->encapsulate(overlong, p.ba)), p.bb).error,
            Error::InvalidPacket);
  std::vector<uint8_t> v6(60);
  v6[0] = 0x60;
  // IPv6 counts its payload without the 40-byte header, so 20 here means 60 in all, which is what
  // must remain of the 64 padded bytes.
  v6[5] = 20;
  Action r = p.b->decapsulate(copy(p.a->encapsulate(v6, p.ba)), p.bb);
  EXPECT_EQ(r.op, Op::WriteToTunnelV6);
  EXPECT_EQ(r.data.size(), 60u);
}

// An IPv4 packet from `src` (a.b.c.d), or an IPv6 one from fd00:99::1.
std::vector<uint8_t> from_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  auto pkt = ipv4_packet(40);
  pkt[12] = a;
  pkt[13] = b;
  pkt[14] = c;
  pkt[15] = d;
  return pkt;
}
std::vector<uint8_t> from_v6() {
  std::vector<uint8_t> v6(60);
  v6[0] = 0x60;
  v6[5] = 20;
  // The source address fills bytes 8 to 23: 0xfd is its first byte, 0x99 its eighth and 1 its
  // last, which reads fd00:0:0:99::1.
  v6[8] = 0xfd;
  v6[15] = 0x99;
  v6[23] = 1;
  return v6;
}

AllowedSource v4_net(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) {
  AllowedSource s;
  s.family = 4;
  s.address = {a, b, c, d};
  s.prefix = prefix;
  return s;
}

TEST(CryptokeyRouting, SourcesOutsideTheAllowedPrefixesAreRefusedOnReceive) {
  // Only 198.19.0.0/24 and 198.18.3.1/32, no IPv6 at all.
  Pair p(std::nullopt, nullptr, std::nullopt, std::nullopt, nullptr,
         std::vector<AllowedSource>{v4_net(198, 19, 0, 0, 24), v4_net(198, 18, 3, 1, 32)});
  p.handshake();
  struct Case {
    std::vector<uint8_t> packet;
    bool allowed;
  };
  for (const Case& c : {
           Case{from_v4(198, 19, 0, 1), true},
           Case{from_v4(198, 19, 0, 255), true},
           Case{from_v4(198, 18, 3, 1), true},
           Case{from_v4(198, 19, 1, 1), false},
           Case{from_v4(198, 18, 3, 2), false},
           Case{from_v4(10, 99, 0, 1), false},
           Case{from_v6(), false},
       }) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.packet[0] >> 4) << " " << int(c.packet[12]) << "." << int(c.packet[13])
                 << "." << int(c.packet[14]) << "." << int(c.packet[15]));
    // A seals every one of these packets; the source is checked on the receiving side, once the
    // inner packet is readable.
    Action r = p.b->decapsulate(copy(p.a->encapsulate(c.packet, p.ba)), p.bb);
    if (c.allowed) {
      EXPECT_EQ(r.op, Op::WriteToTunnelV4) << error_name(r.error);
      EXPECT_EQ(copy(r), c.packet);
    } else {
      EXPECT_EQ(r.op, Op::Err);
      EXPECT_EQ(r.error, Error::DisallowedSource);
    }
  }
  // The session is untouched by the refusals.
  p.send(*p.a, *p.b, from_v4(198, 19, 0, 7));
}

TEST(CryptokeyRouting, PrefixBoundaries) {
  // Fifteen bits cover the first byte and the top seven bits of the second. Halved, 18 and 19 both
  // give 9 and match, while 17 gives 8 and 20 gives 10.
  const std::vector<AllowedSource> odd{v4_net(198, 18, 0, 0, 15)};  // 198.18.0.0 - 198.19.255.255
  EXPECT_TRUE(source_allowed(odd, from_v4(198, 18, 0, 0).data()));
  EXPECT_TRUE(source_allowed(odd, from_v4(198, 19, 255, 255).data()));
  EXPECT_FALSE(source_allowed(odd, from_v4(198, 20, 0, 0).data()));
  EXPECT_FALSE(source_allowed(odd, from_v4(198, 17, 255, 255).data()));
  // A zero-length prefix compares no address bits, so the family alone decides.
  const std::vector<AllowedSource> all{v4_net(0, 0, 0, 0, 0)};
  EXPECT_TRUE(source_allowed(all, from_v4(10, 99, 0, 1).data()));
  EXPECT_FALSE(source_allowed(all, from_v6().data())) << "a prefix of one family only";
  // An empty list admits nothing; it does not mean unrestricted.
  EXPECT_FALSE(source_allowed({}, from_v4(198, 19, 0, 1).data()));
  AllowedSource v6;
  v6.family = 6;
  v6.address = {0xfd, 0, 0, 0x99};
  v6.prefix = 32;
  EXPECT_FALSE(source_allowed({v6}, from_v6().data()));  // fd00:0099::/32 is not fd00:0:0:99::
  // With 0x99 as the eighth byte it falls in the fourth group, as in the packet, and all 64 bits
  // agree.
  v6.address = {0xfd, 0, 0, 0, 0, 0, 0, 0x99};
  v6.prefix = 64;
  EXPECT_TRUE(source_allowed({v6}, from_v6().data()));
}

TEST(Transport, TimeSinceDataWentUnansweredStartsAtTheFirstSendAndEndsWithAnyReceive) {
  Pair p;
  p.handshake();
  EXPECT_FALSE(p.a->unanswered_for());
  // A keepalive is not data: it asks for no answer.
  ASSERT_EQ(p.a->encapsulate({}, p.ba).op, Op::WriteToNetwork);
  EXPECT_FALSE(p.a->unanswered_for());
  Action first = p.a->encapsulate(ipv4_packet(40), p.ba);
  ASSERT_EQ(first.op, Op::WriteToNetwork);
  const auto sent = copy(first);
  p.clock.advance(std::chrono::seconds(3));
  // A second send must not restart the count: 3 s + 4 s gives the 7 s expected below, where a
  // restart would give 4 s.
  ASSERT_EQ(p.a->encapsulate(ipv4_packet(40), p.ba).op, Op::WriteToNetwork);
  p.clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(p.a->unanswered_for());
  EXPECT_EQ(*p.a->unanswered_for(), std::chrono::seconds(7)) << "from the first send on";
  // B's keepalive is an answer.
  ASSERT_EQ(p.b->decapsulate(sent, p.bb).op, Op::WriteToTunnelV4);
  Action ka = p.b->encapsulate({}, p.bb);
  ASSERT_EQ(ka.op, Op::WriteToNetwork);
  // Done, since a keepalive holds nothing for the tunnel, yet its arrival still ends the wait.
  EXPECT_EQ(p.a->decapsulate(copy(ka), p.ba).op, Op::Done);
  EXPECT_FALSE(p.a->unanswered_for());
}

TEST(Transport, TooSmallOutputBufferIsAnError) {
  Pair p;
  p.handshake();
  // Too small both ways: the 100-byte packet needs 144 bytes sealed, and even opened it does not
  // fit in 64.
  std::array<uint8_t, 64> small;
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(100), small).error, Error::DestinationBufferTooSmall);
  const auto d = copy(p.a->encapsulate(ipv4_packet(100), p.ba));
  EXPECT_EQ(p.b->decapsulate(d, small).error, Error::DestinationBufferTooSmall);
  EXPECT_EQ(p.b->decapsulate(d, p.bb).op, Op::WriteToTunnelV4);  // the counter was not used up
}

}  // namespace
}  // namespace wg
