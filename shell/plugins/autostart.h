#pragma once
// Start at login: an entry in the user's XDG autostart folder that runs this program.
#include <filesystem>

#include "shell/plugins/table.h"

namespace shell {

class AutostartPlugin final : public TablePlugin {
 public:
  AutostartPlugin();
  std::string_view name() const override { return "autostart"; }

  static std::filesystem::path entry_path(const App& app);
  // The desktop entry's Exec value: each argument quoted as the desktop entry format wants.
  static std::string exec_line(const std::vector<std::string>& argv);
};

}  // namespace shell
