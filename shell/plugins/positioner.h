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

// The tray icon's rectangle as a page reports it ({position: {x, y}, size: {width, height}}):
// coordinates within the signed 32-bit range of screen coordinates, sizes from 0 to its top.
// Values outside it, or not finite, are refused with a text naming the key.
inline constexpr std::int64_t kMinPixel = -2147483648LL;
inline constexpr std::int64_t kMaxPixel = 2147483647LL;
base::Result<TrayRect> tray_rect_of(const Invoke& call);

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
