#include "shell/plugins/positioner.h"

#include <array>

namespace shell {

std::optional<Position> parse_position(std::string_view name) {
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

base::Result<PhysicalPosition> place(Position pos, PhysicalSize size, const Monitor& m,
                                     const std::optional<TrayRect>& tray) {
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
  if (!tray) return base::err("Tray position not set");
  const TrayRect& t = *tray;
  switch (pos) {
    case Position::TrayLeft:
      return PhysicalPosition{t.x, t.y - h};
    case Position::TrayBottomLeft:
      return PhysicalPosition{t.x, t.y};
    case Position::TrayRight:
      return PhysicalPosition{t.x + t.width, t.y - h};
    case Position::TrayBottomRight:
      return PhysicalPosition{t.x + t.width, t.y};
    case Position::TrayCenter:
      return PhysicalPosition{t.x + t.width / 2 - w / 2, t.y - h};
    default:
      return PhysicalPosition{t.x + t.width / 2 - w / 2, t.y};
  }
}

base::Result<void> PositionerPlugin::move_window(App& app, Window& window, Position pos) {
  auto size = window.outer_size();
  if (!size) return std::move(size).take_error();
  auto monitors = app.monitors();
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

void PositionerPlugin::set_tray_icon_state(Invoke& call) {
  auto p = call.value_arg("position");
  if (!p) return call.reply.reject(p.error());
  auto s = call.value_arg("size");
  if (!s) return call.reply.reject(s.error());
  auto num = [](const base::json::Value* v, const char* k) -> std::optional<std::int64_t> {
    const base::json::Value* f = v ? v->find(k) : nullptr;
    if (!f) return std::nullopt;
    if (auto* u = f->if_u64()) return static_cast<std::int64_t>(*u);
    if (auto* i = f->if_i64()) return *i;
    if (auto* d = f->if_f64()) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  };
  auto x = num(*p, "x"), y = num(*p, "y"), w = num(*s, "width"), h = num(*s, "height");
  if (!x || !y || !w || !h)
    return call.reply.reject(call.arg_error("position", "expected {x, y} and {width, height}"));
  tray_ = TrayRect{*x, *y, *w, *h};
  call.reply.resolve(nullptr);
}

void PositionerPlugin::move(App& app, Invoke& call) {
  auto name = call.string_arg("position");
  if (!name) return call.reply.reject(name.error());
  auto pos = parse_position(*name);
  if (!pos) return call.reply.reject(call.arg_error("position", "unknown variant `" + *name + "`"));
  Window* w = app.window(call.caller.window);
  if (!w) return call.reply.reject("window not found: " + call.caller.window);
  auto r = move_window(app, *w, *pos);
  r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
}

}  // namespace shell
