#pragma once
// The composition root: every long-lived piece of the running node, built once at start-up
// and handed to the commands, the scheduler and the setup task. A node is never built with a
// piece missing, so no user of it checks for one.
#include <chrono>
#include <memory>

#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/api/service.h"
#include "src/state/state.h"
#include "src/zired/engine.h"

namespace zz::lib {

class Node {
 public:
  // Throws std::invalid_argument naming the first missing piece: the engine, its clock,
  // resolver, network check or submitter, the VPN manager, or a run time other than the
  // engine's.
  Node(state::AppState state, std::shared_ptr<base::runtime::Runtime> runtime,
       std::shared_ptr<const zired::engine::EngineEnv> engine);

  // The process's node: the system clock and resolver, the build's service addresses and the
  // pending file in the configuration directory. Fails when the HTTP client cannot be built.
  static base::Result<std::shared_ptr<Node>> create();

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

}  // namespace zz::lib
