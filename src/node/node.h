#pragma once
// The composition root: every long-lived piece of the running node, built once at start-up
// and handed to the commands, the tray and the setup task. It is the one place where each
// subsystem's environment is made: the engine's (EngineEnv), the VPN manager's (VpnEnv, inside
// AppState::vpn) and the scheduler's (scheduler_handles). A node is never built with a piece
// missing, so no user of it checks for one. It sits below start-up (src/lib) and above the
// subsystems it joins: only the commands, the tray and start-up include it.
#include <chrono>
#include <memory>

#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/api/service.h"
#include "src/config/config.h"
#include "src/scheduler/scheduler.h"
#include "src/state/state.h"
#include "src/zired/engine.h"

namespace zz::node {

class Node {
 public:
  // Throws std::invalid_argument naming the first missing piece: the engine, its clock,
  // resolver, network check or submitter, the VPN manager, or a run time other than the
  // engine's.
  Node(state::AppState state, std::shared_ptr<base::runtime::Runtime> runtime,
       std::shared_ptr<const zired::engine::EngineEnv> engine);

  // The process's node: the system clock and resolver, the build's service addresses (written
  // into the engine's environment once; the VPN manager's copy is made from it) and the
  // pending file in the configuration directory. Fails when the HTTP client cannot be built.
  static base::Result<std::shared_ptr<Node>> create();

  // What the scheduler's loop holds: the node's handles, the VPN view reading the manager's
  // state lock, and `emit` to tell the page.
  scheduler::SchedulerHandles scheduler_handles(scheduler::EmitFn emit) const;

  // Quit: stops the run time. Calls still running on the blocking pool (a name lookup in a
  // network that never answers it) are waited for at most kQuitGrace.
  void stop() const;
  static constexpr std::chrono::milliseconds kQuitGrace{1000};

  // Before the process ends (Quit, SIGTERM, SIGINT, SIGHUP): waits for a connect or disconnect
  // under way, then tears a live tunnel down, prompts included. True when that finished within
  // the bound; past it the caller ends the process all the same and the next start removes
  // what is left. From a plain thread, never from the run time.
  bool teardown_vpn(std::chrono::seconds bound = kExitTeardownBound) const;
  static constexpr std::chrono::seconds kExitTeardownBound{60};

  const state::AppState& state() const { return state_; }
  base::runtime::Runtime& runtime() const { return *runtime_; }
  const std::shared_ptr<const zired::engine::EngineEnv>& engine() const { return engine_; }
  const api::Service& service() const { return engine_->service; }
  base::time::Clock& clock() const { return *engine_->clock; }
  vpn::VpnManager& vpn() const { return *state_.vpn; }

 private:
  state::AppState state_;
  std::shared_ptr<base::runtime::Runtime> runtime_;
  std::shared_ptr<const zired::engine::EngineEnv> engine_;
};

// Where the node keeps its pending batches: config_dir/pending_results.json.
base::fs::Path pending_results_path();

}  // namespace zz::node
