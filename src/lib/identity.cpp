#include "src/lib/identity.h"

#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "src/api/register.h"

namespace zz::lib {
namespace {

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz");
}

}  // namespace

base::Result<void> set_aside_earlier_identity(const base::fs::Path& config_dir,
                                              const base::fs::Path& pending, std::string_view tag) {
  auto kept = config::set_aside_config_in(config_dir, tag);
  if (!kept) return std::move(kept).take_error();
  struct stat st;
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

asio::awaitable<std::optional<config::NodeConfig>> load_or_register(const node::Node& node,
                                                                    const base::fs::Path& pending) {
  std::optional<config::NodeConfig> cfg = config::load_config();
  if (cfg) {
    lg()->info("Loaded node config: {} ({})", cfg->node_id, cfg->country);
    co_return cfg;
  }
  lg()->info("No existing config, registering new node...");
  const auto tag = config::aside_tag(base::time::unix_seconds(node.clock().now_utc()));
  if (auto kept = set_aside_earlier_identity(config::config_dir(), pending, tag); !kept) {
    lg()->error("Failed to register node: {}", kept.error());
    co_return std::nullopt;
  }
  auto registered = co_await api::register_node(node.service(), node.state().client, node.clock());
  if (!registered) {
    lg()->error("Failed to register node: {}", registered.error());
    co_return std::nullopt;
  }
  lg()->info("Registered as: {}", registered->node_id);
  co_return std::move(*registered);
}

}  // namespace zz::lib
