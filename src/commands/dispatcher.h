#pragma once
// The node's IPC command surface: the fifteen commands the page calls.
#include <array>
#include <string_view>

#include "shell/app.h"

namespace zz::commands {

inline constexpr std::array<std::string_view, 15> kCommandNames = {"get_zired_state",
                                                                   "get_node_info",
                                                                   "toggle_pause",
                                                                   "force_test",
                                                                   "restart_elevated",
                                                                   "claim_node",
                                                                   "get_leaderboard",
                                                                   "fetch_node_stats",
                                                                   "get_vpn_status",
                                                                   "get_vpn_regions",
                                                                   "start_vpn",
                                                                   "stop_vpn",
                                                                   "save_agent_credentials",
                                                                   "load_agent_credentials",
                                                                   "delete_agent_credentials"};

// The shell's IPC command handler: false when the name is none of the fifteen (the shell then
// refuses the call as not found). Task-run commands answer later from the run time; the three
// agent-credential commands answer before this returns.
bool dispatch(shell::App& app, shell::Invoke& call);

}  // namespace zz::commands
