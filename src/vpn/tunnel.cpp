/*
 * Brings up a WireGuard tunnel in user space and takes it down again. start_with_cause opens the
 * TUN device and a UDP socket tied to the peer, builds the engine from the keys, starts the packet
 * tasks and waits for the first handshake. The tasks and the WgTunnel share the engine, socket,
 * counters and cancellation through shared pointers. The counters carry the tasks' progress out,
 * and the cancellation carries the order to stop in.
 */
#include "src/vpn/tunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>

#include "wireguard/crypto.h"
#include "wireguard/device/device.h"
#include "wireguard/device/logging.h"
#include "wireguard/device/tunables.h"

namespace zz::vpn {
namespace {

using wg::device::kTunnelTarget;
using wg::device::SharedEngine;
using wg::device::sys_error;
using wg::device::TaskHandle;
using wg::device::TaskShared;
using wg::device::TaskStart;
using wg::device::UdpSocket;

constexpr auto kPollPeriod = std::chrono::milliseconds(100);
// Both join limits hold for one task, not for the whole set: the tasks are joined one after
// another, so four stuck ones can take four times as long.
constexpr auto kStartJoinLimit = std::chrono::seconds(2);
constexpr auto kShutdownJoinLimit = std::chrono::seconds(5);
constexpr int kSocketBuffer = 4 << 20;

// Larger socket buffers absorb bursts while the inbound task writes to the device.
void enlarge_buffers(int fd) {
  // The FORCE options go past the system-wide buffer limit but need a privilege. When one is
  // refused, the ordinary option is tried, which the kernel caps at that limit. A failure there is
  // ignored, as the tunnel works with smaller buffers too.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      const int fallback = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      setsockopt(fd, SOL_SOCKET, fallback, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

}  // namespace

// Each counter is loaded on its own while the tasks may be running, so the values need not belong
// to the same instant.
TunnelStatsSnapshot TunnelStatsSnapshot::of(const TunnelCounters& c, uint64_t now_unix) {
  TunnelStatsSnapshot s;
  s.tx_bytes = c.tx_bytes.load();
  s.rx_bytes = c.rx_bytes.load();
  s.tx_packets = c.tx_packets.load();
  s.rx_packets = c.rx_packets.load();
  s.handshake_complete = c.handshake_complete.load();
  const uint64_t last = c.last_handshake.load();
  // Zero means no handshake yet and leaves the age unset. With a last handshake at 1000, a clock
  // reading 1030 gives 30, and one set back to 990 gives 0 instead of wrapping round to a huge
  // number.
  if (last != 0) s.last_handshake_secs_ago = now_unix > last ? now_unix - last : 0;
  return s;
}

base::json::Value TunnelStatsSnapshot::to_json() const {
  base::json::Object o;
  o.set("txBytes", tx_bytes);
  o.set("rxBytes", rx_bytes);
  o.set("txPackets", tx_packets);
  o.set("rxPackets", rx_packets);
  o.set("handshakeComplete", handshake_complete);
  // The key is written even without a handshake, as null, so readers find the same set of keys
  // each time.
  o.set("lastHandshakeSecsAgo", last_handshake_secs_ago
                                    ? base::json::Value(*last_handshake_secs_ago)
                                    : base::json::Value(nullptr));
  return o;
}

// A descriptor takes precedence over a name: it is wrapped as a single queue, and the name then
// only labels it and is not checked against the device. Without a descriptor, the device is opened
// by name with as many queues as tun_queues() asks for.
base::Result<TunAttachment> create_or_wrap_tun(std::optional<std::string> name,
                                               std::optional<int32_t> fd) {
  auto log = base::log::get(kTunnelTarget);
  if (fd) {
    if (*fd < 0) return base::err("Invalid TUN fd: " + std::to_string(*fd));
    std::string dev_name = name ? *name : "utun?";
    log->info("Wrapping elevated TUN fd={} as wg::TunDevice ({})", *fd, dev_name);
    auto dev = wg::TunDevice::wrap(*fd);
    if (!dev.ok())
      return base::err("Failed to wrap TUN fd=" + std::to_string(*fd) + ": " + dev.error());
    return TunAttachment{{std::shared_ptr<wg::TunDevice>(std::move(*dev))}, std::move(dev_name)};
  }
  if (name) log->info("Attaching to pre-created TUN device: {}", *name);
  auto queues =
      wg::TunDevice::attach_queues(name ? *name : std::string(), wg::device::tun_queues());
  if (!queues.ok()) return base::err("Failed to create TUN device: " + queues.error());
  // The name is read back from the device rather than taken from the argument, which may have been
  // left out.
  auto reported = queues->front()->name();
  if (!reported.ok())
    return base::err("Failed to get TUN device name: " + reported.error());  // closes them
  TunAttachment a{{}, std::move(*reported)};
  for (auto& q : *queues) a.queues.emplace_back(std::move(q));
  return a;
}

WgTunnel::WgTunnel(std::string name, size_t queues, std::vector<std::unique_ptr<TaskHandle>> tasks,
                   std::shared_ptr<TunnelCounters> counters,
                   std::shared_ptr<base::runtime::ThreadCancellation> cancel,
                   std::shared_ptr<SharedEngine> engine, std::shared_ptr<UdpSocket> socket)
    : device_name_(std::move(name)),
      queues_(queues),
      tasks_(std::move(tasks)),
      counters_(std::move(counters)),
      cancel_(std::move(cancel)),
      engine_(std::move(engine)),
      socket_(std::move(socket)) {}

// Starts a new handshake on a running tunnel. After cancellation it does nothing, and whether the
// handshake message went out is not reported.
void WgTunnel::nudge() {
  if (cancel_->is_cancelled()) return;
  wg::device::initiate_handshake(*engine_, *socket_);
}

// Signals the tasks but does not wait for them, unlike shutdown(). What they still use stays alive
// through the pointers they share.
WgTunnel::~WgTunnel() {
  if (cancel_) cancel_->cancel();
  tasks_.clear();  // detached: they end on their own once they see the cancellation
}

// A wait of zero seconds only asks whether the task's future is ready and never blocks. After
// shutdown() the list is empty and the count is 0.
size_t WgTunnel::running_tasks() const {
  size_t n = 0;
  for (const auto& t : tasks_)
    if (t->finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++n;
  return n;
}

void WgTunnel::shutdown() {
  auto log = base::log::get(kTunnelTarget);
  log->info("Shutting down WireGuard tunnel ({})", device_name_);
  // Cancelling comes before joining: otherwise each join would run to its full limit, as nothing
  // would have told the task to end.
  cancel_->cancel();
  for (auto& t : tasks_) t->join_for(kShutdownJoinLimit);
  tasks_.clear();
  log->info("WireGuard tunnel shut down");
}

base::Result<std::unique_ptr<WgTunnel>> WgTunnel::start(TunnelConfig config,
                                                        std::optional<std::string> tun_name,
                                                        std::optional<int32_t> tun_fd) {
  return start(std::move(config), std::move(tun_name), tun_fd, base::time::system_blocking_clock());
}

base::Result<std::unique_ptr<WgTunnel>> WgTunnel::start(TunnelConfig config,
                                                        std::optional<std::string> tun_name,
                                                        std::optional<int32_t> tun_fd,
                                                        base::time::BlockingClock& clock) {
  // The cause of a failed start is dropped here; a caller that must tell a handshake timeout from
  // other errors needs start_with_cause.
  return start_with_cause(std::move(config), std::move(tun_name), tun_fd, clock).tunnel;
}

// Blocks the calling thread until the handshake completes or the time limit passes. Only the
// timeout sets a StartCause; the earlier failures return just an error text.
WgTunnel::Started WgTunnel::start_with_cause(TunnelConfig config,
                                             std::optional<std::string> tun_name,
                                             std::optional<int32_t> tun_fd,
                                             base::time::BlockingClock& clock) {
  auto log = base::log::get(kTunnelTarget);
  auto tun = create_or_wrap_tun(std::move(tun_name), tun_fd);
  if (!tun.ok()) return {std::move(tun).take_error()};
  log->info("TUN device ready: {} ({})", tun->name, config.address.to_string());
  if (tun->queues.size() > 1) log->debug("TUN device {}: {} queues", tun->name, tun->queues.size());

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {base::err("Failed to bind UDP socket: " + sys_error(errno))};
  auto socket = std::make_shared<UdpSocket>(fd);
  // The zeroed address and port mean any local address and a free port chosen by the kernel.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return {base::err("Failed to bind UDP socket: " + sys_error(errno))};
  // Bound to the physical interface, the datagrams take only its routes: never the tunnel's
  // own half routes, whether or not the host route to the server is there (the kernel removes
  // it with the link). While that interface has no route they fail, and nothing else carries
  // them.
  if (config.bind_device) {
    const std::string& dev = *config.bind_device;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(),
                   static_cast<socklen_t>(dev.size())) != 0)
      return {base::err("Failed to bind UDP socket to " + dev + ": " + sys_error(errno))};
  }
  socklen_t peer_len = 0;
  const sockaddr_storage peer = to_sockaddr(config.endpoint, peer_len);
  // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only
  // datagrams from that address, and it looks up the route, which is why the binding to the device
  // has to come first.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0)
    return {base::err("Failed to connect UDP to peer: " + sys_error(errno))};
  enlarge_buffers(fd);
  log->info("UDP socket bound, peer: {}", config.endpoint.to_string());
  if (config.bind_device) log->info("UDP socket bound to device {}", *config.bind_device);

  wg::PeerConfig pc;
  std::memcpy(pc.static_private.data(), config.private_key.data(), 32);
  std::memcpy(pc.peer_public.data(), config.peer_public_key.data(), 32);
  if (config.preshared_key) {
    wg::Key psk;
    std::memcpy(psk.data(), config.preshared_key->data(), 32);
    pc.preshared_key = psk;
    wg::wipe(psk);
  }
  // Zero means no keepalive, so the option stays unset rather than holding an interval of 0.
  if (config.keepalive != 0) pc.persistent_keepalive = config.keepalive;
  std::vector<wg::AllowedSource> allowed;
  for (const IpNet& n : config.allowed_ips) {
    wg::AllowedSource a;
    a.family = n.ip.is_v4() ? 4 : 6;
    a.address = n.ip.bytes;
    a.prefix = n.prefix;
    allowed.push_back(a);
  }
  pc.allowed_sources = std::move(allowed);
  pc.local_index = 0;
  // The engine has to be built before the wipes that follow, because it takes its keys from pc.
  auto engine = std::make_shared<SharedEngine>(pc);
  wg::wipe(pc.static_private);
  wg::wipe(config.private_key);
  if (pc.preshared_key) wg::wipe(*pc.preshared_key);

  auto cancel = std::make_shared<base::runtime::ThreadCancellation>();
  if (!cancel->valid())
    return {base::err("Failed to create the tunnel's stop event: " + sys_error(errno))};
  auto counters = std::make_shared<TunnelCounters>();
  std::vector<std::unique_ptr<TaskHandle>> tasks;
  TaskShared shared;
  shared.engine = engine;
  shared.socket = socket;
  shared.counters = counters;
  shared.cancel = cancel;
  shared.device_name = tun->name;
  // Starting a thread can fail with some tasks already running. Those are cancelled and given time
  // to end before the error is returned.
  try {
    for (TaskStart& t : wg::device::packet_tasks(shared, tun->queues))
      tasks.push_back(wg::device::spawn(std::move(t)));
  } catch (const std::system_error& e) {
    cancel->cancel();
    for (auto& t : tasks) t->join_for(kStartJoinLimit);
    return {base::err(std::string("Failed to start tunnel tasks: ") + e.what())};
  }

  // The tasks are started first, so one is already there to receive the reply. A failed first send
  // is only a warning, and the wait below still runs.
  if (wg::device::initiate_handshake(*engine, *socket)) {
    log->info("WireGuard handshake initiated");
  } else {
    log->warn("Failed to initiate handshake");
  }

  // The monotonic clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = clock.now_mono() + std::chrono::seconds(HANDSHAKE_TIMEOUT_SECS);
  for (;;) {
    // The flag is tested before the deadline, so a handshake that completes during the last sleep
    // still counts as success.
    if (counters->handshake_complete.load()) {
      log->info("WireGuard tunnel established on {}", tun->name);
      return {std::unique_ptr<WgTunnel>(new WgTunnel(
          tun->name, tun->queues.size(), std::move(tasks), counters, cancel, engine, socket))};
    }
    if (clock.now_mono() >= deadline) break;
    clock.sleep(kPollPeriod);
  }

  // The tasks hold the socket and the device queues, so they are told to stop and joined before
  // the caller hears of the timeout and may try again.
  cancel->cancel();
  for (auto& t : tasks) t->join_for(kStartJoinLimit);
  return {base::err("WireGuard handshake timed out after " +
                    std::to_string(HANDSHAKE_TIMEOUT_SECS) + "s \u2014 server may be unreachable"),
          StartCause::HandshakeTimeout};
}

}  // namespace zz::vpn
