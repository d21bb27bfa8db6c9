#pragma once
// Two engines with fixed keys and one fake clock, for step-by-step handshake tests.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/wireguard/fake_clock.h"
#include "wireguard/messages.h"
#include "wireguard/tunnel.h"

namespace wg {

struct TunnelInspector {
  static Keypair* current(Tunnel& t) { return t.current_.get(); }
  static size_t queued(const Tunnel& t) { return t.queue_.size(); }
  static const Timestamp& peer_timestamp(const Tunnel& t) { return t.last_peer_timestamp_; }
};

namespace testing {

using Buffer = std::array<uint8_t, 2112>;

inline std::vector<uint8_t> copy(const Action& a) {
  return {a.data.begin(), a.data.end()};
}

inline uint32_t type_of(const Action& a) {
  return a.data.size() >= 4 ? msg::load32(a.data.data()) : 0;
}

// An IPv4 packet of `size` bytes whose body is a recognisable pattern.
inline std::vector<uint8_t> ipv4_packet(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  for (size_t i = 20; i < size; ++i) p[i] = static_cast<uint8_t>(i * seed);
  return p;
}

// A load monitor that always reports load, so that every handshake message is answered with a
// cookie reply.
class AlwaysLoaded final : public LoadMonitor {
 public:
  bool under_load(Instant) override { return true; }
};

struct Pair {
  explicit Pair(std::optional<uint16_t> keepalive_a = std::nullopt, LoadMonitor* load_b = nullptr,
                std::optional<Key> psk_a = std::nullopt, std::optional<Key> psk_b = std::nullopt,
                LoadMonitor* load_a = nullptr,
                std::optional<std::vector<AllowedSource>> allowed_b = std::nullopt) {
    const auto ka = generate_keypair(), kb = generate_keypair();
    a_key = ka.private_key;
    b_key = kb.private_key;
    a = std::make_unique<Tunnel>(PeerConfig{ka.private_key, kb.public_key, psk_a, keepalive_a, 0},
                                 clock, load_a);
    PeerConfig cb{kb.private_key, ka.public_key, psk_b, std::nullopt, 1};
    cb.allowed_sources = std::move(allowed_b);
    b = std::make_unique<Tunnel>(cb, clock, load_b);
  }

  // A starts, B answers, A confirms with a keepalive (or its first waiting packet).
  void handshake() {
    Action init = a->encapsulate({}, ba);
    ASSERT_EQ(init.op, Op::WriteToNetwork);
    ASSERT_EQ(type_of(init), msg::kTypeInitiation);
    Action resp = b->decapsulate(init.data, bb);
    ASSERT_EQ(resp.op, Op::WriteToNetwork);
    ASSERT_EQ(type_of(resp), msg::kTypeResponse);
    Action confirm = a->decapsulate(resp.data, ba);
    ASSERT_EQ(confirm.op, Op::WriteToNetwork);
    ASSERT_EQ(type_of(confirm), msg::kTypeTransport);
    Action done = b->decapsulate(confirm.data, bb);
    ASSERT_EQ(done.op, Op::Done) << error_name(done.error);
  }

  // Sends one packet from `from` to `to` and checks it arrives unchanged.
  void send(Tunnel& from, Tunnel& to, const std::vector<uint8_t>& packet) {
    Buffer out1, out2;
    Action sealed = from.encapsulate(packet, out1);
    ASSERT_EQ(sealed.op, Op::WriteToNetwork) << error_name(sealed.error);
    ASSERT_EQ(type_of(sealed), msg::kTypeTransport);
    EXPECT_EQ(sealed.carried, packet.size());
    Action opened = to.decapsulate(sealed.data, out2);
    ASSERT_EQ(opened.op, Op::WriteToTunnelV4) << error_name(opened.error);
    EXPECT_EQ(copy(opened), packet);
  }

  FakeClock clock;
  Key a_key{}, b_key{};
  std::unique_ptr<Tunnel> a, b;
  Buffer ba{}, bb{};
};

}  // namespace testing
}  // namespace wg
