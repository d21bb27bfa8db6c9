#pragma once
// The chat agent's credentials for the page: agent.json in the configuration directory, kept
// byte for byte and never looked into or logged (it holds the agent's secret keys).
//
//   zz::agent::save_agent_creds(json)   // fresh 0600 agent.tmp renamed over agent.json; a
//                                       // non-blank earlier one is kept aside first
//   zz::agent::load_agent_creds()       // none when missing, unreadable, not UTF-8 or blank
//   zz::agent::delete_agent_creds()     // a missing file is success
#include <optional>
#include <string>

#include "base/fs/fs.h"
#include "base/result.h"

namespace zz::agent {

std::optional<std::string> load_agent_creds();
// As load_agent_creds, but something other than a regular file at agent.json (a FIFO, a
// device, a directory) is an error that names it, so the page can say why, and never blocks.
base::Result<std::optional<std::string>> read_agent_creds();
base::Result<void> save_agent_creds(const std::string& json);
base::Result<void> delete_agent_creds();

// The same, in a given directory.
std::optional<std::string> load_agent_creds_in(const base::fs::Path& dir);
base::Result<std::optional<std::string>> read_agent_creds_in(const base::fs::Path& dir);
base::Result<void> save_agent_creds_in(const base::fs::Path& dir, const std::string& json);
base::Result<void> delete_agent_creds_in(const base::fs::Path& dir);

}  // namespace zz::agent
