#pragma once
// The one shared record of the running node. Built once at start-up and handed to the shell
// as its managed state; every command gets it from the shell, and each background task keeps
// copies of the shared handles it needs (copying AppState copies handles, never the data).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/result.h"
#include "base/runtime/locked.h"
#include "base/time/time.h"
#include "src/config/config.h"
#include "src/vpn/manager.h"

namespace zz::state {

// One recently blocked domain, as the page lists it.
struct BlockedDomain {
  std::string domain;
  std::string block_type;  // "unknown" when the result had none
};

// Running totals of this process; nothing of it is stored on disk.
struct ZiredState {
  std::uint64_t total_probed = 0;
  std::uint64_t total_blocked = 0;
  std::uint32_t last_cycle_probed = 0;
  std::uint32_t last_cycle_blocked = 0;
  std::uint32_t last_cycle_errors = 0;
  // Probes that were neither a success nor a block, over all cycles: with the other totals it
  // tells how many targets were really reached.
  std::uint64_t total_errors = 0;
  bool last_reported = true;
  // The last turn found the machine offline and measured nothing.
  bool last_cycle_offline = false;
  // The last turn measured nothing because the VPN was connected and nothing could be measured
  // outside it (its kill switch drops such traffic, or no network outside it is known).
  bool paused_by_vpn = false;
  std::optional<base::time::SystemTime> last_cycle_at;
  std::uint64_t cycles_completed = 0;
  std::vector<BlockedDomain> recent_blocked;  // at most 10
};

// Where registration stands while the node has no identity: the setup task writes it after each
// failed attempt, the page reads it (through get_zired_state) to say why the node does nothing.
struct RegistrationStatus {
  std::uint32_t failures = 0;
  std::optional<std::string> last_error;  // the last failed attempt's text
  std::optional<base::time::SystemTime> next_attempt_at;
};

struct AppState {
  std::shared_ptr<base::runtime::Locked<std::optional<config::NodeConfig>>> config;
  std::shared_ptr<base::runtime::Locked<RegistrationStatus>> registration;
  std::shared_ptr<base::runtime::Locked<ZiredState>> zired_state;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<base::runtime::Locked<std::optional<base::time::MonoTime>>> last_force_test;
  base::http::Client client;
  // The VPN client; the composition root builds it once it has the run time.
  std::shared_ptr<vpn::VpnManager> vpn;

  // Fails with the reason when the main HTTP client cannot be built.
  static base::Result<AppState> create();
  // A fresh state (no node, not paused, no forced test yet) around the given client.
  static AppState with_client(base::http::Client client,
                              std::shared_ptr<vpn::VpnManager> vpn = nullptr);
};

// The main client's user agent; the split-tunnel client carries the same.
std::string user_agent();

// Flips the pause flag in one atomic read-modify-write and returns the new value, so flips
// from the tray and from the page at the same moment are both applied.
bool flip_paused(std::atomic<bool>& paused);

}  // namespace zz::state
