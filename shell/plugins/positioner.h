#pragma once
// Moves windows to places on the screen or next to the tray icon.
#include <optional>

#include "shell/plugins/table.h"

namespace shell {

enum class Position {
  TopLeft,
  TopRight,
  BottomLeft,
  BottomRight,
  TopCenter,
  BottomCenter,
  LeftCenter,
  RightCenter,
  Center,
  TrayLeft,
  TrayBottomLeft,
  TrayRight,
  TrayBottomRight,
  TrayCenter,
  TrayBottomCenter,
};

std::optional<Position> parse_position(std::string_view name);

// Where a window of `size` goes; tray positions need the icon's rectangle.
base::Result<PhysicalPosition> place(Position pos, PhysicalSize size, const Monitor& monitor,
                                     const std::optional<TrayRect>& tray);

class PositionerPlugin final : public TablePlugin {
 public:
  PositionerPlugin();
  std::string_view name() const override { return "positioner"; }

  // Records the icon's rectangle of a tray event.
  void on_tray_event(const TrayEvent& event) { tray_ = event.rect; }
  const std::optional<TrayRect>& tray_rect() const { return tray_; }
  // Fails while a tray position is needed and none is known yet.
  base::Result<void> move_window(App& app, Window& window, Position pos);

 private:
  void set_tray_icon_state(Invoke& call);
  void move(App& app, Invoke& call);
  std::optional<TrayRect> tray_;
};

}  // namespace shell
