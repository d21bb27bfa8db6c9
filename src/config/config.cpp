/*
 * Loads, checks, saves and sets aside the node's identity file. Loading accepts a file only if it
 * can be read, parsed and passed through the identity rules; otherwise the caller gets none and a
 * new registration can follow. Saving goes through a temporary file in the same directory, then a
 * rename. Before a new identity is saved, the old file should be set aside, since the rename
 * replaces it. The functions ending in _in do the work on a given directory, and the short forms
 * apply them to config_dir().
 */
#include "src/config/config.h"

#include <sys/stat.h>

#include <ctime>

#include "base/log/log.h"
#include "base/unicode/unicode.h"

namespace zz::config {
namespace {

auto lg() {
  static auto logger = base::log::get("vavezu_zorov_edo_zoz::config");
  return logger;
}

// Tests whole code points, not bytes, so accented letters pass. With dot set "ab.cd" passes;
// without it the same text fails at the full stop.
bool allowed(std::string_view s, bool dot) {
  return base::unicode::all_of(s, [dot](char32_t c) {
    return c == '-' || c == '_' || (dot && c == '.') || base::unicode::is_alphanumeric(c);
  });
}

}  // namespace

base::fs::Path config_dir() {
  return base::fs::home_dir() / ".ziveve";
}

// Both bounds are inclusive and count bytes: four letters of two bytes each already reach the
// minimum of 8.
bool valid_node_id_length(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64;
}
bool valid_node_token_length(std::string_view token) {
  return token.size() >= 16 && token.size() <= 256;
}
bool valid_node_id_chars(std::string_view id) {
  return allowed(id, false);
}
bool valid_node_token_chars(std::string_view token) {
  return allowed(token, true);
}

// Lengths of both values come before the characters of either. An id of 7 bytes with a space in it
// is reported as node_id_length, and the token is not looked at.
IdentityRule check_identity(std::string_view id, std::string_view token) {
  if (!valid_node_id_length(id)) return IdentityRule::node_id_length;
  if (!valid_node_token_length(token)) return IdentityRule::node_token_length;
  if (!valid_node_id_chars(id)) return IdentityRule::node_id_chars;
  if (!valid_node_token_chars(token)) return IdentityRule::node_token_chars;
  return IdentityRule::ok;
}

std::optional<NodeConfig> load_config_in(const base::fs::Path& dir) {
  const auto path = dir / "node.json";
  // A missing file is the normal first start and gives none without a warning; the failures below
  // each log one.
  if (!base::fs::exists(path)) return std::nullopt;
  auto text = base::fs::read_text(path);
  if (!text) {
    lg()->warn("Failed to read config: {}", text.error());
    return std::nullopt;
  }
  auto cfg = base::json::read<NodeConfig>(*text);
  if (!cfg) {
    lg()->warn("Corrupt config ({}), will re-register", cfg.error());
    return std::nullopt;
  }
  // Only ok returns the identity. The other cases log which rule failed, without the offending
  // value, so a token never reaches the log here, and then fall through to the none below.
  switch (check_identity(cfg->node_id, cfg->node_token)) {
    case IdentityRule::ok:
      return std::move(*cfg);
    case IdentityRule::node_id_length:
      lg()->warn("Invalid nodeId length, re-registering");
      break;
    case IdentityRule::node_token_length:
      lg()->warn("Invalid nodeToken length, re-registering");
      break;
    case IdentityRule::node_id_chars:
      lg()->warn("Invalid nodeId characters, re-registering");
      break;
    case IdentityRule::node_token_chars:
      lg()->warn("Invalid nodeToken characters, re-registering");
      break;
  }
  return std::nullopt;
}

// The steps must keep this order: directory, temporary file, mode, rename. Until the rename
// node.json is untouched, so a failure at an earlier step leaves the previous identity in place.
base::Result<void> save_config_in(const base::fs::Path& dir, const NodeConfig& config) {
  if (auto made = base::fs::create_dirs(dir); !made) {
    return base::err("Failed to create config dir: " + made.error());
  }
  const auto path = dir / "node.json";
  // Placed beside the target because a rename cannot cross file systems.
  const auto temp = dir / "node.tmp";
  // Six texts always serialise; the writer has no failure to report.
  const std::string text = base::json::write_pretty(config);
  // A stale node.tmp is removed and the file made fresh with 0600, so the token is never
  // written into a file others can read (a truncated old file would keep its mode).
  if (auto w = base::fs::write_new_private(temp, text); !w) {
    return base::err("Failed to write temp config: " + w.error());
  }
  // Only a warning, since the file was already created private; this call repeats the mode before
  // the file takes its final name.
  if (auto p = base::fs::set_permissions(temp, 0600); !p) {
    lg()->warn("Could not set file permissions: {}", p.error());
  }
  if (auto r = base::fs::rename_over(temp, path); !r) {
    return base::err("Failed to rename config: " + r.error());
  }
  return {};
}

// Formats in UTC, so the tag does not depend on the machine's time zone: 0 gives
// "old-19700101T000000Z". That is 20 characters and the terminator, well within the buffer for
// four-digit years.
std::string aside_tag(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "old-%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

base::Result<std::optional<base::fs::Path>> set_aside_config_in(const base::fs::Path& dir,
                                                                std::string_view tag) {
  const auto path = dir / "node.json";
  struct stat st;
  // lstat: a dangling link is something in the way too.
  if (::lstat(path.c_str(), &st) != 0) return std::optional<base::fs::Path>();
  // Three outcomes reach the caller: an empty optional for nothing to keep, the new path after a
  // move, and an error when the file is still in the way.
  auto moved = base::fs::move_aside(path, tag);
  if (!moved) {
    return base::err("Failed to keep the unusable config " + base::log::debug(path) +
                     " aside: " + moved.error());
  }
  lg()->warn("Kept the unusable config as {}; registering a new node", base::log::debug(*moved));
  return std::optional<base::fs::Path>(std::move(*moved));
}

std::optional<NodeConfig> load_config() {
  return load_config_in(config_dir());
}

base::Result<std::optional<base::fs::Path>> set_aside_config(std::string_view tag) {
  return set_aside_config_in(config_dir(), tag);
}

base::Result<void> save_config(const NodeConfig& config) {
  return save_config_in(config_dir(), config);
}

}  // namespace zz::config
