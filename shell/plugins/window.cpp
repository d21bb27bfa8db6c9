// The "window" area: what the page may ask about windows and monitors, and the few changes it
// may make (hide, drag, maximize toggle).
#include <gtk/gtk.h>

#include "shell/plugins/core.h"
#include "shell/plugins/table.h"
#include "shell/plugins/window_values.h"

namespace shell::detail {
namespace {

using base::json::Array;
using base::json::Value;

// A GTK window has no GdkWindow until it is realized. Until then no state bit is set, so the
// fullscreen and minimized queries answer false instead of failing.
GdkWindowState state_of(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// Settles a call whose action returns no value: null on success, the error's text on failure.
void resolve_void(Invoke& call, const base::Result<void>& r) {
  r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
}

void toggle_maximize(Window& w, Invoke& call) {
  GtkWindow* g = w.gtk_window();
  // Only a window the user may resize can be maximised.
  if (gtk_window_get_resizable(g)) {
    // Both calls are requests to the window manager, so the reply can reach the page before the
    // window has changed.
    if (gtk_window_is_maximized(g))
      gtk_window_unmaximize(g);
    else
      gtk_window_maximize(g);
  }
  // A window of fixed size is left as it is and the call still succeeds.
  call.reply.resolve(nullptr);
}

// Answers with one monitor, or with null when there is none, so a missing monitor is not an error
// for the page.
void resolve_monitor(Invoke& call, GdkMonitor* m) {
  if (!m) return call.reply.resolve(nullptr);
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // GDK gives the geometry in logical pixels, and the page gets physical ones. At scale 2, a
  // monitor at x 1920 measuring 1920 by 1080 is reported at x 3840 measuring 3840 by 2160. The
  // values are widened to 64 bits before the multiplication, so it cannot overflow an int. GDK may
  // know no model name, which becomes an empty string.
  call.reply.resolve(monitor_value(Monitor{model ? model : "",
                                           {std::int64_t{g.x} * s, std::int64_t{g.y} * s},
                                           {std::int64_t{g.width} * s, std::int64_t{g.height} * s},
                                           double(s)}));
}

// Both coordinates must be integers; the first one that is missing or malformed rejects the call,
// and x is looked at before y.
void monitor_from_point(App& app, Invoke& call) {
  auto x = call.int_arg("x");
  if (!x) return call.reply.reject(x.error());
  auto y = call.int_arg("y");
  if (!y) return call.reply.reject(y.error());
  for (const auto& mon : app.monitors()) {
    // The left and top edges belong to the monitor, the right and bottom ones do not, so
    // neighbours never share a point. With two monitors 1920 wide side by side from 0, x 1919 is
    // in the first and x 1920 in the second. Where monitors overlap, as when mirrored, the first
    // in the list wins.
    if (*x >= mon.position.x && *x < mon.position.x + mon.size.width && *y >= mon.position.y &&
        *y < mon.position.y + mon.size.height)
      return call.reply.resolve(monitor_value(mon));
  }
  // A point outside every monitor, for instance in a gap of an uneven layout, gives null and not
  // an error.
  call.reply.resolve(nullptr);
}

void cursor_position(App&, Invoke& call) {
  // Each step may yield null: no display, no seat, or a seat without a pointer. The chain passes
  // the null on, so one check below covers all three.
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!p) return call.reply.reject("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(p, nullptr, &x, &y);
  call.reply.resolve(position_value({x, y}));
}

// Most rows only read state and answer at once. Rows wrapped in on_window have handlers that take
// a Window, while the plain ones work on the whole app or display.
class WindowPlugin final : public TablePlugin {
 public:
  WindowPlugin()
      : TablePlugin({
            {"get_all_windows",
             [](App& app, Invoke& c) {
               // Only the labels are sent, as an array of strings, unlike the webview area's list,
               // which sends objects.
               Array labels;
               for (Window* w : app.windows()) labels.emplace_back(w->label());
               c.reply.resolve(Value(std::move(labels)));
             }},
            {"available_monitors",
             [](App& app, Invoke& c) {
               Array out;
               for (const auto& m : app.monitors()) out.push_back(monitor_value(m));
               c.reply.resolve(Value(std::move(out)));
             }},
            {"primary_monitor",
             [](App&, Invoke& c) {
               // A display may have no primary monitor set; the page then gets null, as it does
               // without a display.
               GdkDisplay* d = gdk_display_get_default();
               resolve_monitor(c, d ? gdk_display_get_primary_monitor(d) : nullptr);
             }},
            {"current_monitor", on_window([](Window& w, Invoke& c) {
               // Before the window is realized there is no GdkWindow to locate, and the answer is
               // null.
               GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
               resolve_monitor(
                   c,
                   gw ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gw) : nullptr);
             })},
            {"monitor_from_point", monitor_from_point},
            {"cursor_position", cursor_position},
            {"hide", on_window([](Window& w, Invoke& c) { resolve_void(c, w.hide()); })},
            {"start_dragging",
             on_window([](Window& w, Invoke& c) { resolve_void(c, w.start_dragging()); })},
            {"internal_toggle_maximize", on_window(toggle_maximize)},
            {"inner_position", on_window([](Window& w, Invoke& c) {
               reply_with<PhysicalPosition>(c, w.inner_position(), position_value);
             })},
            {"outer_position", on_window([](Window& w, Invoke& c) {
               reply_with<PhysicalPosition>(c, w.outer_position(), position_value);
             })},
            {"inner_size", on_window([](Window& w, Invoke& c) {
               reply_with<PhysicalSize>(c, w.inner_size(), size_value);
             })},
            {"outer_size", on_window([](Window& w, Invoke& c) {
               reply_with<PhysicalSize>(c, w.outer_size(), size_value);
             })},
            {"is_always_on_top",
             on_window([](Window& w, Invoke& c) { c.reply.resolve(w.config().always_on_top); })},
            {"is_closable", on_window([](Window& w, Invoke& c) {
               // GTK returns gboolean, which is an int. Comparing with 0 passes a real bool to the
               // reply; the other yes-or-no rows do the same.
               c.reply.resolve(gtk_window_get_deletable(w.gtk_window()) != 0);
             })},
            {"is_decorated", on_window([](Window& w, Invoke& c) {
               c.reply.resolve(gtk_window_get_decorated(w.gtk_window()) != 0);
             })},
            {"is_enabled", on_window([](Window& w, Invoke& c) {
               // This reads the window's own sensitive flag, which is what GTK offers for enabled.
               c.reply.resolve(gtk_widget_get_sensitive(GTK_WIDGET(w.gtk_window())) != 0);
             })},
            {"is_focused", on_window([](Window& w, Invoke& c) {
               c.reply.resolve(gtk_window_is_active(w.gtk_window()) != 0);
             })},
            {"is_fullscreen", on_window([](Window& w, Invoke& c) {
               c.reply.resolve((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
             })},
            {"is_maximizable", on_window([](Window& w, Invoke& c) {
               // Uses the same test as toggle_maximize, so the answer agrees with what
               // "internal_toggle_maximize" will do.
               c.reply.resolve(gtk_window_get_resizable(w.gtk_window()) != 0);
             })},
            {"is_maximized", on_window([](Window& w, Invoke& c) {
               c.reply.resolve(gtk_window_is_maximized(w.gtk_window()) != 0);
             })},
            {"is_minimizable", on_window([](Window&, Invoke& c) { c.reply.resolve(true); })},
            {"is_minimized", on_window([](Window& w, Invoke& c) {
               // Iconified is GDK's word for minimized.
               c.reply.resolve((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
             })},
            {"is_resizable", on_window([](Window& w, Invoke& c) {
               c.reply.resolve(gtk_window_get_resizable(w.gtk_window()) != 0);
             })},
            {"is_visible", on_window([](Window& w, Invoke& c) {
               // Unlike the neighbouring queries this one can fail, and the error is then passed
               // to the page as a rejection.
               auto r = w.is_visible();
               r ? c.reply.resolve(*r) : c.reply.reject(r.error());
             })},
            {"scale_factor",
             on_window([](Window& w, Invoke& c) { c.reply.resolve(w.scale_factor()); })},
            {"theme", on_window([](Window&, Invoke& c) {
               // g_object_get writes a gboolean through the pointer, so the variable must have
               // that type and not be a bool. It stays FALSE when there are no settings, which
               // makes "light" the default. Only the preference for a dark variant is read, not
               // the name of the theme.
               gboolean dark = FALSE;
               if (GtkSettings* s = gtk_settings_get_default())
                 g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
               c.reply.resolve(dark ? "dark" : "light");
             })},
            {"title", on_window([](Window& w, Invoke& c) { c.reply.resolve(w.title()); })},
        }) {}
  std::string_view name() const override { return "window"; }
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() {
  return std::make_unique<WindowPlugin>();
}

}  // namespace shell::detail
