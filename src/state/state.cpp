#include "src/state/state.h"

#include <chrono>

#include "shell/name.h"

namespace zz::state {

std::string user_agent() {
  return std::string("ZiveveZired/") + config::kNodeVersion + " (Desktop; " + shell::kName + ")";
}

bool flip_paused(std::atomic<bool>& paused) {
  bool old = paused.load(std::memory_order_relaxed);
  while (!paused.compare_exchange_weak(old, !old, std::memory_order_acq_rel)) {
  }
  return !old;
}

base::Result<AppState> AppState::create() {
  base::http::ClientOptions options;
  options.user_agent = user_agent();
  options.timeout = std::chrono::seconds(30);
  // A call to the service is delivered only by the service's own 2xx: a 3xx (a portal sending
  // the node to its login page) is a failed attempt, never followed. Probes of targets and the
  // geolocation lookup ask for redirects per request.
  options.redirects = base::http::Redirects::none();
  auto client = base::http::Client::build(std::move(options));
  if (!client.ok()) return base::err(client.error().text());
  return with_client(std::move(*client));
}

AppState AppState::with_client(base::http::Client client, std::shared_ptr<vpn::VpnManager> vpn) {
  return AppState{
      .config = std::make_shared<base::runtime::Locked<std::optional<config::NodeConfig>>>(),
      .registration = std::make_shared<base::runtime::Locked<RegistrationStatus>>(),
      .zired_state = std::make_shared<base::runtime::Locked<ZiredState>>(),
      .paused = std::make_shared<std::atomic<bool>>(false),
      .last_force_test =
          std::make_shared<base::runtime::Locked<std::optional<base::time::MonoTime>>>(),
      .client = std::move(client),
      .vpn = std::move(vpn),
  };
}

}  // namespace zz::state
