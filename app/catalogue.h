#pragma once
// The permission catalogue of the shell's command areas and plugins, and the expansion of a
// capability declaration into the grant table that decides calls.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/acl.h"

namespace zz::app {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::vector<shell::ScopeEntry> scope_allow;
};

struct Manifest {
  std::string key;     // "core:window", "opener"
  std::string plugin;  // "window", "opener"
  std::vector<std::string> commands;
  // Members of the default set: permission identifiers, or "<manifest>:default" references.
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
};

// 16 manifests: autostart, core and its nine areas, notification, opener, positioner, process,
// updater.
const std::vector<Manifest>& catalogue();

// Expands a capability declaration (JSON: identifier, windows, local, permissions) through the
// catalogue. Fails on anything the catalogue does not hold.
base::Result<shell::GrantTable> expand_capability(std::string_view declaration);

}  // namespace zz::app
