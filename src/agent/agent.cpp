#include "src/agent/agent.h"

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

base::Result<void> save_agent_creds_in(const base::fs::Path& dir, const std::string& json) {
  if (auto made = base::fs::create_dirs(dir); !made) {
    return base::err("Failed to create config dir: " + made.error());
  }
  const auto path = dir / "agent.json";
  const auto temp = dir / "agent.tmp";
  if (auto w = base::fs::write_new_private(temp, json); !w) {
    return base::err("Failed to write agent creds: " + w.error());
  }
  (void)base::fs::set_permissions(temp, 0600);
  if (auto r = base::fs::rename_over(temp, path); !r) {
    return base::err("Failed to rename agent creds: " + r.error());
  }
  base::log::get("vavezu_zorov_edo_zoz::agent")
      ->info("Agent credentials saved to {}", base::log::debug(path));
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
