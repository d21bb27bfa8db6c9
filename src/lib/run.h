#pragma once
// The program's start-up: state, shell with its plugins and handlers, context, event loop.
#include <chrono>

#include "src/lib/node.h"

namespace zz::lib {

// How long the process waits, once its event loop has ended, for a live VPN connection to be
// torn down (prompts included) before it exits anyway.
inline constexpr std::chrono::seconds kExitTeardownBound{60};

// Waits for a connect or disconnect under way, then disconnects a live tunnel; true when that
// finished within the bound.
bool teardown_vpn_before_exit(const Node& node, std::chrono::seconds bound = kExitTeardownBound);

// Never returns: the process ends with the status of the exit request, or 101 when start-up
// fails.
[[noreturn]] void run(int argc, char** argv);

}  // namespace zz::lib
