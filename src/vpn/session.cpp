/*
 * Turns the session reply into a record and keeps the files that go with it. The two path
 * functions share in_config_dir, which makes the directory on each call, so saving and cleaning up
 * both work from a fresh start. save_session writes beside the target and then renames;
 * cleanup_session removes both files.
 */
#include "src/vpn/session.h"

#include <system_error>

#include "base/fs/fs.h"
#include "base/log/log.h"

namespace zz::vpn {
namespace {

// A directory that cannot be made is only logged. The path is returned all the same, and the
// failure then shows up where the file is written.
std::filesystem::path in_config_dir(const char* name) {
  const base::fs::Path dir = base::fs::home_dir() / ".ziveve";
  if (auto made = base::fs::create_dirs(dir); !made)
    base::log::get("vavezu_zorov_edo_zoz::vpn::config")
        ->warn("Failed to create config dir {}: {}", base::log::debug(dir), made.error());
  return dir / name;
}

}  // namespace

base::Result<SessionResponse> read_session_response(std::string_view text) {
  return base::json::read<SessionResponse>(text);
}

std::string session_file_text(const SessionResponse& session) {
  return base::json::write_pretty(session);
}

std::filesystem::path vpn_session_path() {
  return in_config_dir("vpn_session.json");
}

std::filesystem::path wg_config_path() {
  return in_config_dir("wg0.conf");
}

base::Result<void> save_session(const SessionResponse& session) {
  const std::filesystem::path path = vpn_session_path();
  const std::string text = session_file_text(session);
  // The file holds the client key and the relay password: never readable by others, never
  // half-written.
  const std::filesystem::path temp = path.parent_path() / "vpn_session.tmp";
  if (auto w = base::fs::write_new_private(temp, text); !w)
    return base::err("Failed to create session file: " + w.error());
  if (auto r = base::fs::rename_over(temp, path); !r) {
    // The removal gets its own error code, so its failure neither throws nor replaces the rename
    // error reported below.
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return base::err("Failed to write session: " + r.error());
  }
  return {};
}

void cleanup_session() {
  std::error_code ec;
  const auto conf = wg_config_path();
  // std::filesystem::remove would also delete an empty directory, so a directory under this name
  // is left alone.
  if (!std::filesystem::is_directory(conf, ec)) std::filesystem::remove(conf, ec);
  const auto session = vpn_session_path();
  if (!std::filesystem::is_directory(session, ec)) std::filesystem::remove(session, ec);
}

// "abc/defghij" is logged as "abc_defg...", while an id of exactly 8 characters gets no dots.
std::string session_log_form(std::string_view id) {
  constexpr size_t kShown = 8;
  std::string out;
  for (size_t i = 0; i < id.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    out += plain ? static_cast<char>(c) : '_';
  }
  if (id.size() > kShown) out += "...";
  return out;
}

}  // namespace zz::vpn
