#pragma once
// The log target of the page's commands.
#include "base/log/log.h"

namespace zz::commands {

inline auto commands_log() {
  return base::log::get("vavezu_zorov_edo_zoz::commands");
}

}  // namespace zz::commands
