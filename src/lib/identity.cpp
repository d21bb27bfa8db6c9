/*
 * Finds the stored identity at start-up and, when a new one is needed, clears the earlier node's
 * files out of the way under a shared tag.
 */
#include "src/lib/identity.h"

#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/log/log.h"

namespace zz::lib {
namespace {

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz");
}

}  // namespace

base::Result<void> set_aside_earlier_identity(const base::fs::Path& config_dir,
                                              const base::fs::Path& pending, std::string_view tag) {
  // The identity file goes first; if it cannot be moved, the pending results stay where they are.
  auto kept = config::set_aside_config_in(config_dir, tag);
  if (!kept) return std::move(kept).take_error();
  struct stat st;
  // With no pending file the work is already complete, so this is success.
  if (::lstat(pending.c_str(), &st) != 0) return {};
  auto moved = base::fs::move_aside(pending, tag);
  if (!moved) {
    return base::err("Failed to keep the pending results " + base::log::debug(pending) +
                     " of the earlier node aside: " + moved.error());
  }
  lg()->warn(
      "Kept the pending results of the earlier node as {}; they are not sent under a new "
      "node's token",
      base::log::debug(*moved));
  return {};
}

// None tells the caller to register; the earlier files are not moved here.
std::optional<config::NodeConfig> load_identity() {
  std::optional<config::NodeConfig> cfg = config::load_config();
  if (cfg)
    lg()->info("Loaded node config: {} ({})", cfg->node_id, cfg->country);
  else
    lg()->info("No existing config, registering new node...");
  return cfg;
}

}  // namespace zz::lib
