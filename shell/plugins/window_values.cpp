/*
 * Turns positions, sizes and monitors into JSON objects, and wraps a window function as a command
 * handler that finds its target first.
 */
#include "shell/plugins/window_values.h"

namespace shell::detail {

using base::json::Object;
using base::json::Value;

Value position_value(PhysicalPosition p) {
  Object o;
  o.set("x", p.x);
  o.set("y", p.y);
  return Value(std::move(o));
}

Value size_value(PhysicalSize s) {
  Object o;
  o.set("width", s.width);
  o.set("height", s.height);
  return Value(std::move(o));
}

Value monitor_value(const Monitor& m) {
  Object o;
  o.set("name", m.name);
  o.set("position", position_value(m.position));
  o.set("size", size_value(m.size));
  o.set("scaleFactor", m.scale_factor);
  return Value(std::move(o));
}

Window* target_window(App& app, Invoke& call) {
  // The caller's own window is the default, and a `label` that is absent or not a string leaves it
  // in place without an error.
  std::string label = call.caller.window;
  if (call.args) {
    if (const Value* v = call.args->find("label"); v && v->if_string()) label = *v->if_string();
  }
  Window* w = app.window(label);
  if (!w) call.reply.reject("window not found: " + label);
  return w;
}

TablePlugin::Handler on_window(void (*fn)(Window& w, Invoke& call)) {
  return [fn](App& app, Invoke& call) {
    // On null the call has already been rejected, so nothing more is sent.
    if (Window* w = target_window(app, call)) fn(*w, call);
  };
}

}  // namespace shell::detail
