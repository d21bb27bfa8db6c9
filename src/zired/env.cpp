/*
 * Holds one process-wide engine environment behind atomic shared_ptr operations, so a reader keeps
 * its own reference even when another install replaces the slot, and builds the production one.
 */
#include "src/zired/env.h"

#include <atomic>

#include "src/api/pending.h"

namespace zz::zired::engine {

namespace {
std::shared_ptr<const EngineEnv>& slot() {
  static std::shared_ptr<const EngineEnv> env;
  return env;
}
}  // namespace

void install_engine_env(std::shared_ptr<const EngineEnv> env) {
  std::atomic_store(&slot(), std::move(env));
}

std::shared_ptr<const EngineEnv> engine_env() {
  return std::atomic_load(&slot());
}

std::shared_ptr<const EngineEnv> make_production_env(base::runtime::Runtime& runtime) {
  auto env = std::make_shared<EngineEnv>();
  // Only a raw pointer is kept, so the runtime must outlive this environment and every holder of
  // it.
  env->runtime = &runtime;
  env->clock = base::time::system_clock();
  env->resolver = std::make_shared<SystemResolver>();
  env->service.api_base_url = ZZ_API_BASE_URL;
  env->service.geolocation_base_url = ZZ_GEOLOCATION_BASE_URL;
  env->service.clock = env->clock;
  env->service.pending = std::make_shared<api::PendingCache>(
      config::config_dir() / "pending_results.json", env->clock);
  return env;
}

}  // namespace zz::zired::engine
