/*
 * Compares the popup with one monitor at a time, so one straddling two can fail.
 */
#include "src/tray/placement.h"

namespace zz::tray {

bool on_screen(shell::PhysicalPosition pos, shell::PhysicalSize size,
               const std::vector<shell::Monitor>& monitors) {
  const std::int64_t x = pos.x, y = pos.y, w = size.width, h = size.height;
  const std::int64_t m = kPlacementMargin;
  for (const auto& mon : monitors) {
    const std::int64_t mx = mon.position.x, my = mon.position.y;
    const std::int64_t mw = mon.size.width, mh = mon.size.height;
    // Each edge may overhang by the margin: with mx = 0, x = -10 passes, -11 fails.
    if (mx <= x + m && my <= y + m && mx + mw >= x + w - m && my + mh >= y + h - m) return true;
  }
  return false;
}

}  // namespace zz::tray
