/*
 * Turns start at login on and off by writing or removing one desktop entry, named after the
 * application's identifier, in the user's autostart folder. The file is the only state, so
 * is_enabled just looks for it. Enabling finds the running binary, quotes it for the Exec key and
 * puts the finished entry in place by a rename.
 */
#include "shell/plugins/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <fstream>

namespace shell {
namespace {

// Gives "" when the link can't be read; enable rejects the call on that before it touches the
// disk.
std::string self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

}  // namespace

std::filesystem::path AutostartPlugin::entry_path(const App& app) {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         (app.context().identifier + ".desktop");
}

// Escapes twice: first for the quoted argument, then for the string value. The argument /opt/a$b
// becomes "/opt/a\$b" and then "/opt/a\\$b"; 50% becomes "50%%". Line breaks are dropped, since
// one would end the Exec line.
std::string AutostartPlugin::exec_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      // A literal percent sign is doubled: a single one would start a field code.
      if (c == '%') out += '%';
      if (c == '\n' || c == '\r') continue;
      out += c;
    }
    out += '"';
  }
  // The desktop entry format escapes backslashes once more in string values.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

namespace {

void is_enabled(App& app, Invoke& call) {
  std::error_code ec;
  call.reply.resolve(std::filesystem::exists(AutostartPlugin::entry_path(app), ec));
}

void enable(App& app, Invoke& call) {
  const auto path = AutostartPlugin::entry_path(app);
  std::error_code ec;
  const std::string exe = self_exe();
  if (exe.empty()) return call.reply.reject("Failed to find the program to start at login");
  std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file sits in the same folder, so the rename stays on one file system and
  // replaces an old entry in one step.
  const std::string tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << app.context().product_name
      << "\nComment=" << app.context().product_name
      << " start at login\nExec=" << AutostartPlugin::exec_line({exe})
      << "\nStartupNotify=false\nTerminal=false\n";
    if (!f) return call.reply.reject("Failed to write the autostart entry " + tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return call.reply.reject("Failed to enable start at login: " + ec.message());
  call.reply.resolve(nullptr);
}

void disable(App& app, Invoke& call) {
  std::error_code ec;
  // Removing a missing entry sets no error, so disabling twice still resolves.
  std::filesystem::remove(AutostartPlugin::entry_path(app), ec);
  if (ec) return call.reply.reject("Failed to disable start at login: " + ec.message());
  call.reply.resolve(nullptr);
}

}  // namespace

AutostartPlugin::AutostartPlugin()
    : TablePlugin({{"is_enabled", is_enabled}, {"enable", enable}, {"disable", disable}}) {}

}  // namespace shell
