#include "src/agent/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/log/log.h"
#include "base/unicode/unicode.h"
#include "src/config/config.h"

namespace zz::agent {

base::Result<std::optional<std::string>> read_agent_creds_in(const base::fs::Path& dir) {
  const auto path = dir / "agent.json";
  // A FIFO, a device or a directory is refused before anything opens it: the commands run on
  // the main thread, which a FIFO without a writer would block for good.
  const std::string kind = base::fs::kind_of(path);
  if (!kind.empty() && kind != "regular file") {
    return base::err("Failed to read agent creds: " + base::log::debug(path) + " is a " + kind +
                     ", not a regular file");
  }
  auto text = base::fs::read_text(path);
  if (!text || base::unicode::trim(*text).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::string> load_agent_creds_in(const base::fs::Path& dir) {
  auto creds = read_agent_creds_in(dir);
  if (!creds) return std::nullopt;
  return std::move(*creds);
}

namespace {

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::agent");
}

// The page saves only a newly registered identity, so whatever non-blank thing stands at
// agent.json then is an identity it could not use (truncated, not JSON, a FIFO, a directory):
// it is kept aside, 0600, rather than lost under the new one.
base::Result<void> keep_earlier_aside(const base::fs::Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) {
    auto text = base::fs::read_text(path);
    if (text && base::unicode::trim(*text).empty()) return {};
  }
  auto moved = base::fs::move_aside(path, config::aside_tag(std::time(nullptr)));
  if (!moved) {
    return base::err("Failed to keep the earlier agent creds " + base::log::debug(path) +
                     " aside: " + moved.error());
  }
  lg()->warn("Kept the earlier agent credentials as {}; saving a new chat identity",
             base::log::debug(*moved));
  return {};
}

}  // namespace

base::Result<void> save_agent_creds_in(const base::fs::Path& dir, const std::string& json) {
  if (auto made = base::fs::create_dirs(dir); !made) {
    return base::err("Failed to create config dir: " + made.error());
  }
  const auto path = dir / "agent.json";
  const auto temp = dir / "agent.tmp";
  // The temporary file holds every secret key: it never outlives a failed save.
  if (auto w = base::fs::write_new_private(temp, json); !w) {
    (void)::unlink(temp.c_str());
    return base::err("Failed to write agent creds: " + w.error());
  }
  (void)base::fs::set_permissions(temp, 0600);
  if (auto kept = keep_earlier_aside(path); !kept) {
    (void)::unlink(temp.c_str());
    return kept;
  }
  if (auto r = base::fs::rename_over(temp, path); !r) {
    (void)::unlink(temp.c_str());
    return base::err("Failed to rename agent creds: " + r.error());
  }
  lg()->info("Agent credentials saved to {}", base::log::debug(path));
  return {};
}

base::Result<void> delete_agent_creds_in(const base::fs::Path& dir) {
  const auto path = dir / "agent.json";
  if (!base::fs::exists(path)) return {};
  if (auto r = base::fs::remove_file(path); !r) {
    return base::err("Failed to delete agent creds: " + r.error());
  }
  return {};
}

base::Result<std::optional<std::string>> read_agent_creds() {
  return read_agent_creds_in(config::config_dir());
}
std::optional<std::string> load_agent_creds() {
  return load_agent_creds_in(config::config_dir());
}
base::Result<void> save_agent_creds(const std::string& json) {
  return save_agent_creds_in(config::config_dir(), json);
}
base::Result<void> delete_agent_creds() {
  return delete_agent_creds_in(config::config_dir());
}

}  // namespace zz::agent
