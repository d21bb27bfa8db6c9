// The data path the node really takes, between two live engines: packets go out through
// reserve_send and seal (encapsulate only when the session cannot take them), datagrams come in
// through reserve_open, open and commit_open (decapsulate for handshake messages and what follows
// one in a batch), the way the node's packet tasks call them. The input writes the script: which
// side sends how many packets of which sizes, how the two wires reorder, duplicate, drop and
// corrupt datagrams or spoof their source, batches, clock steps (past the rekey, reject and
// zero-key times too), timers, load (so that cookies are demanded, sent and taken) and forged
// datagrams. Packets sent before a session waits for it and is released by the confirming one.
//
// Checked: every packet handed to a device is one the other side sent, byte for byte, and at most
// once; nothing opens from a corrupted datagram; the send counter of a keypair only grows; sealed
// sizes are what the ticket reserved; outputs stay inside the buffers they were given.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fuzz/common/wg_fakes.h"
#include "wireguard/messages.h"
#include "wireguard/tunnel.h"

namespace {

using zz::fuzz::FakeClock;
using zz::fuzz::FakeLoad;
using zz::fuzz::fixed_key;
using zz::fuzz::Input;
using zz::fuzz::require;
namespace data = wg::msg::data;

constexpr size_t kBuf = wg::kMaxPacketSize + 256;
constexpr size_t kBatch = 8;
constexpr size_t kWireMax = 256;
constexpr size_t kInFlightMax = 4;
constexpr size_t kIdAt = 20;  // where a packet carries its id, past any IPv4 header we make

struct Datagram {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> source;
  bool corrupted = false;         // changed on the way, or forged
  std::vector<uint8_t> original;  // as it was sealed, once corrupted (a second change may undo one)
  bool changed() const { return corrupted && bytes != original; }
};

// A received batch whose lookups are done and whose messages are opened, not yet committed.
struct InFlight {
  std::vector<Datagram> batch;
  std::vector<wg::Ticket> tickets;
  std::vector<wg::Error> status;
  std::vector<bool> opened;
};

// One side: its engine, what it sent (by packet id) and what it was handed.
struct Side {
  Side(const wg::PeerConfig& c, const FakeClock& clock, FakeLoad& load) : engine(c, clock, &load) {}
  wg::Tunnel engine;
  std::vector<uint8_t> address;                   // the source its datagrams carry
  std::deque<Datagram> inbox;                     // datagrams on their way to it
  std::deque<InFlight> in_flight;                 // batches received, not yet committed
  std::map<uint64_t, std::vector<uint8_t>> sent;  // by the peer: what it may be handed
  std::set<uint64_t> delivered;
  // Keypairs this side reserved counters on, kept alive so that their addresses stay theirs.
  std::map<const wg::Keypair*, std::pair<std::shared_ptr<wg::Keypair>, uint64_t>> counters;
  std::vector<uint8_t> out = std::vector<uint8_t>(kBuf);
};

struct Harness {
  FakeClock clock;
  FakeLoad load_a, load_b;
  wg::Key ka = fixed_key(3), kb = fixed_key(4);
  Side a{{ka, wg::public_key_of(kb), std::nullopt, uint16_t{25}, 0}, clock, load_a};
  Side b{{kb, wg::public_key_of(ka), std::nullopt, std::nullopt, 1}, clock, load_b};
  uint64_t next_id = 1;
  std::vector<uint32_t> indices;  // sender indices seen in handshake messages, for forgeries

  Side& peer_of(Side& s) { return &s == &a ? b : a; }

  static void check_inside(const wg::Action& r, const uint8_t* base, size_t size) {
    if (r.op == wg::Op::Done || r.op == wg::Op::Err) return;
    require(r.data.data() >= base && r.data.data() + r.data.size() <= base + size);
  }

  void put_on_wire(Side& from, wg::Bytes d) {
    Side& to = peer_of(from);
    if (d.size() >= 8) {
      const uint32_t type = wg::msg::load32(d.data());
      if (type == wg::msg::kTypeInitiation || type == wg::msg::kTypeResponse) {
        indices.push_back(wg::msg::load32(d.data() + 4));
        if (indices.size() > 16) indices.erase(indices.begin());
      }
    }
    if (to.inbox.size() >= kWireMax) to.inbox.pop_front();
    to.inbox.push_back({{d.begin(), d.end()}, from.address, false});
  }

  // A packet handed to `s`'s device: one its peer sent, byte for byte, not handed out before.
  static void handed(Side& s, wg::Bytes p) {
    require(p.size() >= kIdAt + 8);
    uint64_t id = 0;
    std::memcpy(&id, p.data() + kIdAt, 8);
    auto it = s.sent.find(id);
    require(it != s.sent.end());
    require(it->second.size() == p.size() &&
            std::memcmp(it->second.data(), p.data(), p.size()) == 0);
    require(s.delivered.insert(id).second);
  }

  // What an engine call put out, and what follows from it, the way the node collects it: datagrams
  // onto the wire and the engine asked again, a packet to the device.
  void collect(Side& s, wg::Action r) {
    for (int i = 0; i < 1000; ++i) {
      check_inside(r, s.out.data(), s.out.size());
      if (r.op == wg::Op::WriteToTunnelV4 || r.op == wg::Op::WriteToTunnelV6) {
        handed(s, r.data);
        return;
      }
      if (r.op != wg::Op::WriteToNetwork) return;
      put_on_wire(s, r.data);
      r = s.engine.decapsulate({}, s.out);
    }
  }

  // A packet of `size` bytes (at least 28) with a fresh id, IPv4 or IPv6 (the id then sits in
  // its addresses), its other bytes a pattern of `seed`.
  std::vector<uint8_t> make_packet(Side& from, size_t size, bool v6, uint8_t seed) {
    if (v6) size = std::max<size_t>(size, 48);
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * (seed | 1) + seed);
    if (v6) {
      p[0] = 0x60;
      p[4] = static_cast<uint8_t>((size - 40) >> 8);
      p[5] = static_cast<uint8_t>(size - 40);
    } else {
      p[0] = 0x45;
      p[2] = static_cast<uint8_t>(size >> 8);
      p[3] = static_cast<uint8_t>(size);
    }
    const uint64_t id = next_id++;
    std::memcpy(p.data() + kIdAt, &id, 8);
    peer_of(from).sent[id] = p;
    return p;
  }

  // A batch from the device: counters reserved under the lock, then sealed, the way the outbound
  // task does it; a packet the session cannot take goes through encapsulate.
  void send_batch(Side& s, Input& in) {
    const size_t count = 1 + in.byte() % kBatch;
    struct Slot {
      std::vector<uint8_t> packet;
      wg::Ticket ticket;
      bool reserved = false;
    };
    std::vector<Slot> slots(count);
    for (Slot& slot : slots) {
      const uint16_t spec = in.u16();
      slot.packet = make_packet(s, 28 + spec % 1800, spec & 0x8000, in.byte());
      slot.reserved = s.engine.reserve_send(slot.packet.size(), slot.ticket);
      if (slot.reserved) {
        require(slot.ticket.padded >= slot.packet.size());
        auto& [kp, last] = s.counters[slot.ticket.keypair.get()];
        require(!kp || slot.ticket.counter > last);
        kp = slot.ticket.keypair;
        last = slot.ticket.counter;
        continue;
      }
      collect(s, s.engine.encapsulate(slot.packet, s.out));
    }
    // Sealed outside the lock, in an order of the input's choosing, the packet in place (as the
    // node has it) or elsewhere.
    const uint8_t how = in.byte();
    if (how & 1) std::reverse(slots.begin(), slots.end());
    for (Slot& slot : slots) {
      if (!slot.reserved) continue;
      std::vector<uint8_t> buf(data::kOverhead + slot.ticket.padded);
      std::memcpy(buf.data() + data::kPayload, slot.packet.data(), slot.packet.size());
      const wg::Bytes at = how & 2 ? wg::Bytes(slot.packet)
                                   : wg::Bytes(buf.data() + data::kPayload, slot.packet.size());
      const size_t n = wg::Tunnel::seal(slot.ticket, at, buf);
      require(n == buf.size());
      put_on_wire(s, buf);
    }
  }

  // A batch off the wire: lookups under the lock (all after a handshake message go whole),
  // opened outside it, committed in arrival order. With the count's top bit the batch stays in
  // flight, as in the node's pipeline, and is committed by a later step (or when too many wait),
  // so that other batches, timers and clock steps may come between its lookups and its commit.
  void receive_batch(Side& s, Input& in) {
    const uint8_t spec = in.byte();
    const size_t count = std::min<size_t>(1 + spec % kBatch, s.inbox.size());
    InFlight f;
    f.batch.assign(s.inbox.begin(), s.inbox.begin() + static_cast<long>(count));
    s.inbox.erase(s.inbox.begin(), s.inbox.begin() + static_cast<long>(count));
    f.tickets.resize(count);
    f.status.assign(count, wg::Error::WrongPacketType);
    f.opened.assign(count, false);
    for (size_t i = 0; i < count; ++i) {
      f.status[i] = s.engine.reserve_open(f.batch[i].bytes, f.tickets[i]);
      if (f.status[i] == wg::Error::WrongPacketType) break;
    }
    for (size_t i = 0; i < count; ++i) {
      if (f.status[i] != wg::Error::None) continue;
      // Compared before opening: the message is decrypted in place.
      const bool changed = f.batch[i].changed();
      f.opened[i] = wg::Tunnel::open(f.tickets[i], f.batch[i].bytes);
      require(!(f.opened[i] && changed));
    }
    if (!(spec & 0x80)) return commit(s, f);
    if (s.in_flight.size() >= kInFlightMax) commit_oldest(s);
    s.in_flight.push_back(std::move(f));
  }

  void commit_oldest(Side& s) {
    if (s.in_flight.empty()) return;
    InFlight f = std::move(s.in_flight.front());
    s.in_flight.pop_front();
    commit(s, f);
  }

  void commit(Side& s, InFlight& f) {
    for (size_t i = 0; i < f.batch.size(); ++i) {
      auto& d = f.batch[i].bytes;
      if (f.status[i] == wg::Error::WrongPacketType) {
        collect(s, s.engine.decapsulate(d, s.out, f.batch[i].source));
      } else if (f.status[i] == wg::Error::None && f.opened[i]) {
        wg::MutBytes plain{d.data() + data::kPayload, d.size() - data::kOverhead};
        const wg::Action r = s.engine.commit_open(f.tickets[i], plain, s.out);
        if (r.op == wg::Op::WriteToTunnelV4 || r.op == wg::Op::WriteToTunnelV6) {
          check_inside(r, plain.data(), plain.size());
          handed(s, r.data);
        } else {
          collect(s, r);
        }
      }
      f.tickets[i].keypair.reset();
    }
  }

  void mutate_wire(Side& s, Input& in) {
    auto& w = s.inbox;
    const uint8_t what = in.byte();
    if (w.empty()) return;
    const size_t i = in.byte() % w.size(), j = in.byte() % w.size();
    switch (what % 5) {
      case 0:  // reordered
        std::swap(w[i], w[j]);
        break;
      case 1:  // duplicated
        if (w.size() < kWireMax) w.insert(w.begin() + static_cast<long>(j), w[i]);
        break;
      case 2:  // dropped
        w.erase(w.begin() + static_cast<long>(i));
        break;
      case 3: {  // a byte changed
        auto& d = w[i].bytes;
        if (d.empty()) break;
        const size_t at = in.u16() % d.size();
        if (!w[i].corrupted) w[i].original = d;
        d[at] ^= static_cast<uint8_t>(in.byte() | 1);
        w[i].corrupted = true;
        break;
      }
      case 4:  // from another address
        w[i].source.assign(1, in.byte());
        break;
    }
  }

  // A forged datagram: raw bytes, or a transport message or cookie reply naming a live index.
  void forge(Side& s, Input& in) {
    const uint8_t kind = in.byte();
    std::vector<uint8_t> d;
    const wg::Bytes body = in.take(in.byte() * 8);
    const uint32_t index = indices.empty() ? in.u16() : indices[in.byte() % indices.size()];
    switch (kind % 3) {
      case 0:
        d.assign(body.begin(), body.end());
        break;
      case 1:
        d.resize(std::max<size_t>(data::kMinSize, data::kPayload + body.size()));
        wg::msg::store32(d.data(), wg::msg::kTypeTransport);
        wg::msg::store32(d.data() + data::kReceiver, index);
        wg::msg::store64(d.data() + data::kCounter, in.u16());
        std::copy(body.begin(), body.end(), d.begin() + data::kPayload);
        break;
      case 2:
        d.resize(wg::msg::cookie::kSize);
        wg::msg::store32(d.data(), wg::msg::kTypeCookieReply);
        wg::msg::store32(d.data() + wg::msg::cookie::kReceiver, index);
        std::copy_n(body.begin(), std::min(body.size(), d.size() - 8), d.begin() + 8);
        break;
    }
    if (s.inbox.size() >= kWireMax) s.inbox.pop_front();
    // Corrupted in the sense that matters: nothing sealed by the peer, so nothing may open.
    s.inbox.push_back({std::move(d), peer_of(s).address, true});
  }

  void step_clock(Input& in) {
    using namespace std::chrono;
    static constexpr milliseconds kJumps[] = {1ms, 20ms, 333ms, 5s,   10s, 15s,
                                              90s, 120s, 165s,  180s, 540s};
    const uint8_t how = in.byte();
    if (how & 0x80)
      clock.mono += kJumps[how % std::size(kJumps)] + milliseconds(in.byte());
    else
      clock.mono += milliseconds(in.u16());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  h.a.address = {10, 0, 0, 1, 0xca, 0x6c};
  h.b.address = {10, 0, 0, 2, 0xca, 0x6c};
  Input in{data, size};
  for (int step = 0; step < 96 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    Side& s = op & 0x80 ? h.b : h.a;
    switch (op % 10) {
      case 0:
      case 1:
        h.send_batch(s, in);
        break;
      case 2:
        h.receive_batch(s, in);
        break;
      case 3:
        h.commit_oldest(s);
        break;
      case 4:
        h.mutate_wire(s, in);
        break;
      case 5:
        h.step_clock(in);
        break;
      case 6:
        h.collect(s, s.engine.update_timers(s.out));
        break;
      case 7: {  // load on either side, so that cookies are demanded
        const uint8_t l = in.byte();
        h.load_a.busy = l & 1;
        h.load_b.busy = l & 2;
        break;
      }
      case 8:
        h.forge(s, in);
        break;
      case 9:
        if (in.byte() & 1)
          s.engine.set_mtu(in.u16() % 2000);
        else
          h.collect(s, s.engine.encapsulate({}, s.out));  // asks for a handshake
        break;
    }
  }
  return 0;
}
