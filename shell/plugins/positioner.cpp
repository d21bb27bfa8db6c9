/*
 * Moves a window to a named spot on the first monitor or beside the tray icon. A move request
 * turns the name into a Position, reads the window's outer size and lets place compute the
 * top-left corner, which is then set on the window. The icon's rectangle is remembered between
 * calls, from tray events or from a page's report, and the latest one wins. Tray positions fail
 * until one has arrived.
 */
#include "shell/plugins/positioner.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/json/record.h"

namespace shell {

// Names match exactly, case included; an unknown one gives none.
std::optional<Position> parse_position(std::string_view name) {
  // The array size must equal the number of entries. A spare slot would hold an empty name and the
  // first enum value, so "" would parse as TopLeft.
  static constexpr std::array<std::pair<std::string_view, Position>, 15> kNames{{
      {"TopLeft", Position::TopLeft},
      {"TopRight", Position::TopRight},
      {"BottomLeft", Position::BottomLeft},
      {"BottomRight", Position::BottomRight},
      {"TopCenter", Position::TopCenter},
      {"BottomCenter", Position::BottomCenter},
      {"LeftCenter", Position::LeftCenter},
      {"RightCenter", Position::RightCenter},
      {"Center", Position::Center},
      {"TrayLeft", Position::TrayLeft},
      {"TrayBottomLeft", Position::TrayBottomLeft},
      {"TrayRight", Position::TrayRight},
      {"TrayBottomRight", Position::TrayBottomRight},
      {"TrayCenter", Position::TrayCenter},
      {"TrayBottomCenter", Position::TrayBottomCenter},
  }};
  for (const auto& [n, p] : kNames) {
    if (n == name) return p;
  }
  return std::nullopt;
}

// Computes only the window's top-left corner, with no clamping to the monitor. The first switch
// settles the screen positions, which work without a tray rectangle; the second handles the rest.
base::Result<PhysicalPosition> place(Position pos, PhysicalSize size, const Monitor& m,
                                     const std::optional<TrayRect>& tray) {
  // Signed 64-bit values let a window larger than the monitor get a negative offset: on a monitor
  // 800 wide at x 0, a window 1000 wide goes to -200 for TopRight.
  const std::int64_t mx = m.position.x, my = m.position.y, mw = m.size.width, mh = m.size.height;
  const std::int64_t w = size.width, h = size.height;
  switch (pos) {
    case Position::TopLeft:
      return PhysicalPosition{mx, my};
    case Position::TopRight:
      return PhysicalPosition{mx + mw - w, my};
    case Position::BottomLeft:
      return PhysicalPosition{mx, my + mh - h};
    case Position::BottomRight:
      return PhysicalPosition{mx + mw - w, my + mh - h};
    case Position::TopCenter:
      // Each half is cut down on its own: a monitor at 1920 that is 1920 wide and a window 801
      // wide give 1920 + 960 - 400 = 2480.
      return PhysicalPosition{mx + mw / 2 - w / 2, my};
    case Position::BottomCenter:
      return PhysicalPosition{mx + mw / 2 - w / 2, my + mh - h};
    case Position::LeftCenter:
      return PhysicalPosition{mx, my + mh / 2 - h / 2};
    case Position::RightCenter:
      return PhysicalPosition{mx + mw - w, my + mh / 2 - h / 2};
    case Position::Center:
      return PhysicalPosition{mx + mw / 2 - w / 2, my + mh / 2 - h / 2};
    default:
      break;
  }
  // Only tray positions get this far, so a missing rectangle can't fail a screen position.
  if (!tray) return base::err("Tray position not set");
  const TrayRect& t = *tray;
  switch (pos) {
    case Position::TrayLeft:
      // Subtracting the height puts the window's bottom edge on the icon's top edge.
      return PhysicalPosition{t.x, t.y - h};
    case Position::TrayBottomLeft:
      return PhysicalPosition{t.x, t.y};
    case Position::TrayRight:
      return PhysicalPosition{t.x + t.width, t.y - h};
    case Position::TrayBottomRight:
      return PhysicalPosition{t.x + t.width, t.y};
    case Position::TrayCenter:
      // An icon at x 1000, y 1056, 24 wide, and a window of 300 by 200 give x 1000 + 12 - 150 =
      // 862 and y 1056 - 200 = 856.
      return PhysicalPosition{t.x + t.width / 2 - w / 2, t.y - h};
    // Only TrayBottomCenter is left for this default. A new enum value without a case of its own
    // would also land here.
    default:
      return PhysicalPosition{t.x + t.width / 2 - w / 2, t.y};
  }
}

base::Result<void> PositionerPlugin::move_window(App& app, Window& window, Position pos) {
  auto size = window.outer_size();
  if (!size) return std::move(size).take_error();
  auto monitors = app.monitors();
  // Checked before place, since front() on an empty list is undefined. Tray positions therefore
  // need a monitor too, though their result doesn't use it.
  if (monitors.empty()) return base::err("no monitor");
  auto at = place(pos, *size, monitors.front(), tray_);
  if (!at) return std::move(at).take_error();
  return window.set_position(*at);
}

PositionerPlugin::PositionerPlugin()
    : TablePlugin({
          {"set_tray_icon_state", [this](App&, Invoke& c) { set_tray_icon_state(c); }},
          {"move_window", [this](App& a, Invoke& c) { move(a, c); }},
          {"move_window_constrained", [this](App& a, Invoke& c) { move(a, c); }},
      }) {}

namespace {

// As in argument errors, with a double in its shortest form ("1e+300", not 301 digits).
std::string describe_short(const base::json::Value& v) {
  // The buffer is ample for the shortest form of a double, so the conversion's error code isn't
  // looked at.
  const double* d = v.if_f64();
  if (!d) return base::json::describe(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, *d);
  return "floating point `" + std::string(buf, r.ptr) + "`";
}

// One coordinate or extent: a whole number within the range of screen coordinates; a fraction is
// cut toward zero. Anything else (out of range, not finite, not a number) is refused by name.
base::Result<std::int64_t> pixel_value(const Invoke& call, const base::json::Value* obj,
                                       std::string_view arg, std::string_view key, bool extent) {
  const base::json::Value* f = obj && obj->is_object() ? obj->find(key) : nullptr;
  if (!f) return base::err(call.arg_error(arg, "missing key `" + std::string(key) + "`"));
  // Sizes start at 0, while coordinates may be negative, as on a monitor left of the main one.
  const std::int64_t lo = extent ? 0 : kMinPixel;
  auto refuse = [&] {
    return base::err(
        call.arg_error(arg, "invalid value for `" + std::string(key) + "`: " + describe_short(*f) +
                                ", expected " + (extent ? "a size" : "a coordinate") + " from " +
                                std::to_string(lo) + " to " + std::to_string(kMaxPixel)));
  };
  // Compared as unsigned: a value such as 2^63 would turn negative if cast first and slip under
  // the upper limit. No lower check is needed, since lo is never above 0.
  if (const std::uint64_t* u = f->if_u64()) {
    if (*u > static_cast<std::uint64_t>(kMaxPixel)) return refuse();
    return static_cast<std::int64_t>(*u);
  }
  if (const std::int64_t* i = f->if_i64()) {
    if (*i < lo || *i > kMaxPixel) return refuse();
    return *i;
  }
  if (const double* d = f->if_f64()) {
    // Compared before the conversion: a double beyond the target range has no defined cast.
    if (!std::isfinite(*d)) return refuse();
    // Cut before the range check, so 2147483647.9 passes as 2147483647 and a size of -0.5 becomes
    // 0. Both limits are exact as doubles.
    const double t = std::trunc(*d);
    if (t < static_cast<double>(lo) || t > static_cast<double>(kMaxPixel)) return refuse();
    return static_cast<std::int64_t>(t);
  }
  return base::err(call.arg_error(arg, "invalid type for `" + std::string(key) + "`: " +
                                           base::json::describe(*f) + ", expected a number"));
}

}  // namespace

// Stops at the first bad value, so the page hears of one problem at a time, position before size.
base::Result<TrayRect> tray_rect_of(const Invoke& call) {
  auto p = call.value_arg("position");
  if (!p) return std::move(p).take_error();
  auto s = call.value_arg("size");
  if (!s) return std::move(s).take_error();
  auto x = pixel_value(call, *p, "position", "x", false);
  if (!x) return std::move(x).take_error();
  auto y = pixel_value(call, *p, "position", "y", false);
  if (!y) return std::move(y).take_error();
  auto w = pixel_value(call, *s, "size", "width", true);
  if (!w) return std::move(w).take_error();
  auto h = pixel_value(call, *s, "size", "height", true);
  if (!h) return std::move(h).take_error();
  return TrayRect{*x, *y, *w, *h};
}

// Stores the rectangle only when all four values are good; a refused report leaves the previous
// one in force.
void PositionerPlugin::set_tray_icon_state(Invoke& call) {
  auto rect = tray_rect_of(call);
  if (!rect) return call.reply.reject(rect.error());
  tray_ = *rect;
  call.reply.resolve(nullptr);
}

void PositionerPlugin::move(App& app, Invoke& call) {
  auto name = call.string_arg("position");
  if (!name) return call.reply.reject(name.error());
  auto pos = parse_position(*name);
  if (!pos) return call.reply.reject(call.arg_error("position", "unknown variant `" + *name + "`"));
  // Moves the window the call came from; a page can't name another one here. The lookup can fail,
  // so the pointer is checked before use.
  Window* w = app.window(call.caller.window);
  if (!w) return call.reply.reject("window not found: " + call.caller.window);
  auto r = move_window(app, *w, *pos);
  r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
}

}  // namespace shell
