#pragma once
// The engine's environment of this process: installed once at start-up (run time, clock,
// resolver, service addresses), read by the commands and the setup task.
#include <memory>

#include "src/zired/engine.h"

namespace zz::zired::engine {

void install_engine_env(std::shared_ptr<const EngineEnv> env);
// Null until installed.
std::shared_ptr<const EngineEnv> engine_env();

// The production environment: the system clock and resolver, the build's service addresses
// and the pending file in the configuration directory.
std::shared_ptr<const EngineEnv> make_production_env(base::runtime::Runtime& runtime);

}  // namespace zz::zired::engine
