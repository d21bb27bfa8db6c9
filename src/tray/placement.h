#pragma once
// Whether the popup is on screen: some monitor holds it with 10 physical pixels to spare.
#include <vector>

#include "shell/window.h"

namespace zz::tray {

inline constexpr std::int64_t kPlacementMargin = 10;

bool on_screen(shell::PhysicalPosition pos, shell::PhysicalSize size,
               const std::vector<shell::Monitor>& monitors);

}  // namespace zz::tray
