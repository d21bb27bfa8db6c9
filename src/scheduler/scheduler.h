#pragma once
// The probe scheduler: every turn resends pending results, runs one cycle and tells the page.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/result.h"
#include "src/config/config.h"
#include "src/state/state.h"
#include "src/zired/engine.h"

namespace zz::scheduler {

inline constexpr std::chrono::seconds kInitialDelay{5};
inline constexpr std::chrono::seconds kPausePoll{10};
inline constexpr std::chrono::seconds ZIRED_INTERVAL_SECS{900};
inline constexpr std::chrono::seconds kWaitStep{10};

// The VPN client's state as one turn sees it (a copy taken at the start of the turn and again
// before its batch is sent).
struct VpnView {
  // The connected rule applies: the VPN is anything but quiet. Quiet is Disconnected, or Error
  // with nothing left on the host; provisioning, connecting, connected and disconnecting are
  // not (connect moves the routes onto the tunnel before its last prompts, disconnect lifts the
  // kill switch before the routes), nor an error that left routes or rules behind.
  bool connected = false;
  std::optional<std::string> physical_interface;
  std::optional<std::string> region_id;
  // The kill switch drops traffic bound to the physical interface: probes through it would all
  // time out and be reported as blocking.
  bool kill_switch_active = false;
  // The physical network's own name servers, as they were before the VPN changed DNS (IP
  // addresses): the split-tunnel lookups go to them over the physical interface.
  std::vector<std::string> physical_dns;
  vpn::VpnConnectionState state = vpn::VpnConnectionState::Disconnected;
  // How often the VPN state had been written when this copy was taken.
  std::uint64_t writes = 0;
};

using VpnReader = std::function<asio::awaitable<VpnView>()>;

// Whether the VPN state as `vpn` holds it lets an ordinary turn run.
bool vpn_quiet(const vpn::VpnState& vpn);

// Whether the VPN moved between two copies of a turn: its state, interface or kill switch
// differ, or it was not steadily connected and has been written since (a connect or disconnect
// went a step further, or began and was undone).
bool vpn_moved(const VpnView& before, const VpnView& after);

// Sends an event with a JSON payload to every web view of the application.
using EmitFn =
    std::function<base::Result<void>(const std::string& event, const std::string& payload)>;

// What the loop holds; the composition root (src/node) makes it from the node.
struct SchedulerHandles {
  std::shared_ptr<const zired::engine::EngineEnv> env;
  std::shared_ptr<base::runtime::Locked<std::optional<config::NodeConfig>>> config;
  zired::engine::ZiredStateHandle zired_state;
  std::shared_ptr<std::atomic<bool>> paused;
  base::http::Client client;
  // Copies the VPN manager's state; absent: no VPN client, always disconnected.
  VpnReader vpn_state;
  EmitFn emit;
};

inline constexpr const char* kCycleCompleteEvent = "zired-cycle-complete";

// The event payload: eight counters in alphabetical key order.
std::string cycle_complete_payload(const state::ZiredState& s);

// Reads ZiredState and sends the event; the read lock is held across the send. A failure is
// logged, never returned.
asio::awaitable<void> emit_cycle_complete(const SchedulerHandles& h);

// Why nothing can be measured of the user's own network while the VPN is as `vpn` says, if
// nothing can: while it is not quiet, only split-tunnel probes outside the tunnel measure it,
// and those need the physical interface, no kill switch (which drops them) and the physical
// network's own name servers.
std::optional<std::string> vpn_blocks_measurement(const VpnView& vpn);

// The sentences the page shows under Test Now for it.
inline constexpr const char* kKillSwitchSentence =
    "Nothing measured while the VPN's kill switch is on";
inline constexpr const char* kNoInterfaceSentence =
    "Nothing measured: no network found outside the VPN";
inline constexpr const char* kNoResolverSentence =
    "Nothing measured: no name server of your own network is known while the VPN is on";

// One cycle by the VPN rule: the split-tunnel cycle while the VPN is not quiet, the normal
// cycle while it is; without a way to measure outside the tunnel it measures nothing, records
// the pause in ZiredState and returns the page's sentence. `reread` (empty: no VPN client)
// copies the VPN state again once the batch is probed: a batch of a turn during which the VPN
// moved is discarded, with a warning.
asio::awaitable<std::optional<std::string>> run_cycle_by_vpn_rule(
    std::shared_ptr<const zired::engine::EngineEnv> env, config::NodeConfig cfg,
    base::http::Client client, zired::engine::ZiredStateHandle zired_state, VpnView vpn,
    VpnReader reread = {});

// The VPN manager's state as a turn sees it.
asio::awaitable<VpnView> read_vpn_view(
    std::shared_ptr<base::runtime::Locked<vpn::VpnState>> handle);

// The loop itself; it never returns.
asio::awaitable<void> scheduler_loop(SchedulerHandles h);

// Spawns the loop detached on the engine's run time.
void start_scheduler(SchedulerHandles h);

}  // namespace zz::scheduler
