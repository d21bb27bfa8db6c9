/*
 * Builds the node's long-lived parts, checks them in the constructor and winds them down at exit.
 * One run time serves the engine, the VPN manager and the node; the engine's environment holds it
 * only as a raw pointer, while the node shares ownership of it. At exit teardown_vpn has to come
 * before stop, because its coroutine runs on that run time.
 */
#include "src/node/node.h"

#include <future>
#include <stdexcept>

#include "base/log/log.h"
#include "src/api/pending_file.h"
#include "src/api/submit.h"
#include "src/config/config.h"
#include "src/zired/split_resolver.h"

namespace zz::node {

Node::Node(state::AppState state, std::shared_ptr<base::runtime::Runtime> runtime,
           std::shared_ptr<const zired::engine::EngineEnv> engine)
    : state_(std::move(state)), runtime_(std::move(runtime)), engine_(std::move(engine)) {
  if (!runtime_) throw std::invalid_argument("node without a run time");
  if (!engine_) throw std::invalid_argument("node without an engine");
  // Compared by address, and only after both pointers passed their null checks; the VPN manager
  // below is likewise tested before its environment is read.
  if (engine_->runtime != runtime_.get())
    throw std::invalid_argument("the engine runs on another run time");
  if (!engine_->clock) throw std::invalid_argument("engine without a clock");
  if (!engine_->resolver) throw std::invalid_argument("engine without a resolver");
  if (!engine_->submitter) throw std::invalid_argument("engine without a submitter");
  if (!state_.vpn) throw std::invalid_argument("node without a VPN manager");
  if (state_.vpn->env().runtime != runtime_.get())
    throw std::invalid_argument("the VPN manager runs on another run time");
  if (!engine_->network) throw std::invalid_argument("engine without a network check");
}

void Node::stop() const {
  (void)runtime_->shutdown(kQuitGrace);
}

bool Node::teardown_vpn(std::chrono::seconds bound) const {
  // Shared with the coroutine, which may still be running after the wait has timed out and then
  // sets the value with nobody waiting.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would die with the lambda when this function returns. The node itself goes in as a raw
  // pointer, so it must outlive the coroutine.
  auto task = [](const Node* n, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
    co_await n->vpn().disconnect_for_exit(n->state().client);
    p->set_value();
  };
  runtime_->spawn(task(this, done), "vpn teardown before exit");
  // Blocks the calling thread, but returns as soon as the teardown is done. A timeout does not
  // cancel the coroutine.
  if (fut.wait_for(bound) == std::future_status::ready) return true;
  base::log::get("vavezu_zorov_edo_zoz::vpn")
      ->warn("VPN teardown did not finish within {} s; the next start removes what is left",
             bound.count());
  return false;
}

base::Result<std::shared_ptr<Node>> Node::create() {
  auto st = state::AppState::create();
  if (!st) return std::move(st).take_error();
  auto runtime = std::make_shared<base::runtime::Runtime>();
  auto env = std::make_shared<zired::engine::EngineEnv>();
  env->runtime = runtime.get();
  env->clock = base::time::system_clock();
  env->resolver = std::make_shared<zired::engine::SystemResolver>();
  // A factory, unlike the single system resolver above: the name servers and the interface arrive
  // with each call.
  env->split_resolver = [](std::vector<std::string> servers,
                           std::string interface) -> std::shared_ptr<zired::engine::Resolver> {
    return std::make_shared<zired::engine::SplitResolver>(std::move(servers), std::move(interface));
  };
  env->network = std::make_shared<zired::engine::SystemNetwork>();
  // Set before the submitter and the VPN manager are made, since both read the address from here.
  env->service.api_base_url = ZZ_API_BASE_URL;
  env->service.geolocation_base_url = ZZ_GEOLOCATION_BASE_URL;
  env->submitter = std::make_shared<api::Submitter>(
      st->client, env->service.api_base_url,
      std::make_shared<api::FilePendingStore>(pending_results_path()), env->clock);
  st->vpn =
      std::make_shared<vpn::VpnManager>(vpn::VpnEnv::system(*runtime, env->service.api_base_url));
  // The moves come last: the submitter has taken the client from st, and the VPN manager has been
  // stored in it and given the run time.
  return std::make_shared<Node>(std::move(*st), std::move(runtime), std::move(env));
}

scheduler::SchedulerHandles Node::scheduler_handles(scheduler::EmitFn emit) const {
  // The VPN reader captures the state handle, not the node, and reads afresh at each call, so the
  // scheduler can compare the views from before and after a cycle's probes.
  return scheduler::SchedulerHandles{
      .env = engine_,
      .config = state_.config,
      .zired_state = state_.zired_state,
      .paused = state_.paused,
      .client = state_.client,
      .vpn_state = [handle = vpn().state_handle()] { return scheduler::read_vpn_view(handle); },
      .emit = std::move(emit)};
}

base::fs::Path pending_results_path() {
  // The submitter's store and the registration both take the path from here, so batches are set
  // aside from the same file they are kept in.
  return config::config_dir() / "pending_results.json";
}

}  // namespace zz::node
