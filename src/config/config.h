#pragma once
// The node's identity on disk: node.json in the configuration directory.
//
//   if (auto cfg = zz::config::load_config()) ...      // none: first start or unusable file
//   if (auto r = zz::config::save_config(cfg); !r) return r.take_error();  // after registering
//   zz::config::check_identity(id, token)              // the identity rules, first failure
//
// load_config never fails and never changes the file; every problem is a warning under
// "vavezu_zorov_edo_zoz::config". save_config writes through a fresh 0600 node.tmp renamed over
// node.json, so the token is never readable by others, not even for a moment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/result.h"

namespace zz::config {

// The node's code version recorded at registration.
inline constexpr const char* kNodeVersion = "1.14.1";

struct NodeConfig {
  std::string node_id;
  std::string node_token;  // secret: bearer token and signing key of result submissions
  std::string country;
  std::string city;
  std::string registered_at;
  std::string version;

  static constexpr std::string_view json_name = "NodeConfig";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("nodeId", &NodeConfig::node_id),
                      field("nodeToken", &NodeConfig::node_token),
                      field("country", &NodeConfig::country),
                      field("city", &NodeConfig::city),
                      field("registeredAt", &NodeConfig::registered_at),
                      field("version", &NodeConfig::version)};
  }
  bool operator==(const NodeConfig&) const = default;
};

// home/.ziveve, or ./.ziveve without a home directory. Creates nothing.
base::fs::Path config_dir();

// Identity rules, lengths in UTF-8 bytes: id 8-64, token 16-256; characters alphabetic or
// numeric (Unicode), "-" and "_", and "." in the token too.
bool valid_node_id_length(std::string_view id);
bool valid_node_token_length(std::string_view token);
bool valid_node_id_chars(std::string_view id);
bool valid_node_token_chars(std::string_view token);

enum class IdentityRule { ok, node_id_length, node_token_length, node_id_chars, node_token_chars };
// The first rule broken, in the rules' order.
IdentityRule check_identity(std::string_view id, std::string_view token);

std::optional<NodeConfig> load_config();
base::Result<void> save_config(const NodeConfig& config);

// The name part that marks files kept aside at one moment: "old-20261216T140501Z" (UTC).
std::string aside_tag(std::int64_t unix_seconds);

// Before a new registration replaces it, whatever stands at node.json (a corrupt, unreadable
// or invalid file, a FIFO, a directory) is moved to node.json.<tag> (0600 for a file) and a
// warning names where. None when there was nothing to keep. An error when it could not be
// moved: the caller must then not register, or the earlier identity would be lost.
base::Result<std::optional<base::fs::Path>> set_aside_config(std::string_view tag);

// The same, in a given directory.
std::optional<NodeConfig> load_config_in(const base::fs::Path& dir);
base::Result<std::optional<base::fs::Path>> set_aside_config_in(const base::fs::Path& dir,
                                                                std::string_view tag);
base::Result<void> save_config_in(const base::fs::Path& dir, const NodeConfig& config);

}  // namespace zz::config
