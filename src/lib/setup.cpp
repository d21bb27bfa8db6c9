#include "src/lib/setup.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <system_error>

#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "src/config/config.h"
#include "src/lib/identity.h"
#include "src/lib/memory.h"
#include "src/lib/registration.h"
#include "src/scheduler/scheduler.h"
#include "src/state/state.h"
#include "src/tray/tray.h"

namespace zz::lib {
namespace {

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz");
}

// Beside a stored identity and the scheduler, not in front: its prompts may wait for the user.
// A registration waits for it: an earlier run's kill switch would make it fail meanwhile.
asio::awaitable<void> orphan_cleanup_task(std::shared_ptr<node::Node> node) {
  co_await node->vpn().cleanup_orphan_tunnel(node->state().client);
}

asio::awaitable<void> setup_task(shell::App app, std::shared_ptr<node::Node> node) {
  auto cleanup = std::make_shared<base::runtime::JoinHandle<void>>(
      node->runtime().spawn_with_handle(orphan_cleanup_task(node), "orphan VPN clean-up"));
  std::optional<config::NodeConfig> cfg = load_identity();
  if (!cfg) {
    auto after_cleanup = [cleanup]() -> asio::awaitable<void> {
      auto done = co_await cleanup->join();
      if (!done) lg()->warn("Orphan VPN clean-up ended abnormally: {}", done.error());
    };
    cfg = co_await register_until_registered(*node, node::pending_results_path(),
                                             std::move(after_cleanup), random_jitter());
  }
  {
    auto w = co_await node->state().config->write();
    *w = std::move(cfg);
  }
  scheduler::start_scheduler(
      node->scheduler_handles([app](const std::string& event, const std::string& payload) {
        auto sent = app.emit_json(event, payload);
        // What a cycle allocated (responses, lookups, the batch) is free again by its end.
        if (event == scheduler::kCycleCompleteEvent) release_free_memory("a cycle");
        return sent;
      }));
  lg()->info("Zired scheduler started (15-minute interval)");
}

}  // namespace

void on_window_event(shell::App&, shell::Window& w, shell::WindowEvent& e) {
  if (e.kind != shell::WindowEventKind::CloseRequested) return;
  e.prevent_close = true;
  (void)w.hide();
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  lg()->info("Second instance detected, focusing existing window");
  tray::show_popup(app);
}

namespace {

// SIGTERM, SIGINT and SIGHUP (the end of the desktop session): a live tunnel is torn down,
// within its bound, before the process ends, the way it ended before: without taking the
// windows down.
gboolean on_exit_signal(gpointer data) {
  const auto& node = *static_cast<std::shared_ptr<node::Node>*>(data);
  (void)node->teardown_vpn();
  node->stop();
  std::fflush(nullptr);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  _exit(0);
}

void install_exit_signals(const std::shared_ptr<node::Node>& node) {
  auto* held = new std::shared_ptr<node::Node>(node);  // lives as long as the process
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, held);
}

}  // namespace

base::Result<void> setup_hook(shell::App& app, const std::shared_ptr<node::Node>& node) {
  install_exit_signals(node);
  // The update's restart and the Restart button re-execute the program: the tunnel goes first.
  app.before_restart([node] { (void)node->teardown_vpn(); });
  if (auto r = tray::setup_tray(app, node); !r) return r;
  lg()->info("Showing popup window on startup");
  tray::show_popup(app);
  node->runtime().spawn(setup_task(app, node), "setup");
  return {};
}

}  // namespace zz::lib
