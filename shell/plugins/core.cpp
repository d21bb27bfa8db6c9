#include "shell/plugins/core.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "base/json/value.h"
#include "shell/window_impl.h"

namespace shell::detail {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

constexpr const char* kShellVersion = "1.0.0";

Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return Value(std::move(o));
}

Value position_value(PhysicalPosition p) {
  return obj({{"x", p.x}, {"y", p.y}});
}
Value size_value(PhysicalSize s) {
  return obj({{"width", s.width}, {"height", s.height}});
}
Value monitor_value(const Monitor& m) {
  return obj({{"name", m.name},
              {"position", position_value(m.position)},
              {"size", size_value(m.size)},
              {"scaleFactor", m.scale_factor}});
}

template <class T>
void reply_result(Invoke& call, const base::Result<T>& r, Value (*conv)(const T&)) {
  if (!r)
    call.reply.reject(r.error());
  else
    call.reply.resolve(conv(*r));
}

// The window a command names by its `label` argument, else the caller's own.
Window* target_window(App& app, Invoke& call) {
  std::string label = call.caller.window;
  if (call.args) {
    if (const Value* v = call.args->find("label"); v && v->if_string()) label = *v->if_string();
  }
  Window* w = app.window(label);
  if (!w) call.reply.reject("window not found: " + label);
  return w;
}

class AppArea final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(App& app, std::string_view cmd, Invoke& call) override {
    const Context& c = app.context();
    if (cmd == "version")
      call.reply.resolve(c.version);
    else if (cmd == "name")
      call.reply.resolve(c.product_name);
    else if (cmd == "identifier")
      call.reply.resolve(c.identifier);
    else if (cmd == "shell_version")
      call.reply.resolve(kShellVersion);
    // Run from the build tree: no package type is recorded.
    else if (cmd == "bundle_type")
      call.reply.resolve(nullptr);
    // App-level events (a platform back button) never happen on this desktop.
    else if (cmd == "register_listener" || cmd == "remove_listener")
      call.reply.resolve(nullptr);
    else
      return false;
    return true;
  }
};

bool valid_event_name(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

class EventArea final : public Plugin {
 public:
  explicit EventArea(AppInner& in) : in_(in) {}
  std::string_view name() const override { return "event"; }
  bool handle(App& app, std::string_view cmd, Invoke& call) override {
    if (cmd == "listen") {
      auto event = call.string_arg("event");
      if (!event) return call.reply.reject(event.error()), true;
      if (!valid_event_name(*event))
        return call.reply.reject(
                   "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."),
               true;
      auto handler = call.int_arg("handler");
      if (!handler) return call.reply.reject(handler.error()), true;
      std::uint64_t id = in_.next_listener++;
      in_.listeners.push_back(Listener{id, *event, call.caller.webview, *handler});
      call.reply.resolve(id);
    } else if (cmd == "unlisten") {
      auto event = call.string_arg("event");
      if (!event) return call.reply.reject(event.error()), true;
      auto id = call.int_arg("eventId");
      if (!id) return call.reply.reject(id.error()), true;
      std::erase_if(in_.listeners, [&](const Listener& l) {
        return l.id == static_cast<std::uint64_t>(*id) && l.event == *event &&
               l.webview == call.caller.webview;
      });
      call.reply.resolve(nullptr);
    } else if (cmd == "emit" || cmd == "emit_to") {
      auto event = call.string_arg("event");
      if (!event) return call.reply.reject(event.error()), true;
      if (!valid_event_name(*event))
        return call.reply.reject(
                   "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."),
               true;
      const Value* payload = call.args ? call.args->find("payload") : nullptr;
      const Value none;
      std::string target;
      if (cmd == "emit_to") {
        auto t = call.value_arg("target");
        if (!t) return call.reply.reject(t.error()), true;
        if (const auto* s = (*t)->if_string())
          target = *s;
        else if (const Value* l = (*t)->find("label"); l && l->if_string())
          target = *l->if_string();
        else
          return call.reply.reject(call.arg_error("target", "expected a label")), true;
      }
      app.emit_to(target, *event, payload ? *payload : none);
      call.reply.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  AppInner& in_;
};

class WindowArea final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(App& app, std::string_view cmd, Invoke& call) override {
    if (cmd == "get_all_windows") {
      Array labels;
      for (Window* w : app.windows()) labels.emplace_back(w->label());
      call.reply.resolve(Value(std::move(labels)));
      return true;
    }
    if (cmd == "available_monitors") {
      Array out;
      for (const auto& m : app.monitors()) out.push_back(monitor_value(m));
      call.reply.resolve(Value(std::move(out)));
      return true;
    }
    if (cmd == "primary_monitor" || cmd == "current_monitor" || cmd == "monitor_from_point") {
      return monitor_query(app, cmd, call), true;
    }
    if (cmd == "cursor_position") {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!p) return call.reply.reject("no pointer"), true;
      int x = 0, y = 0;
      gdk_device_get_position(p, nullptr, &x, &y);
      call.reply.resolve(position_value({x, y}));
      return true;
    }
    static const char* const kKnown[] = {
        "hide",           "start_dragging",   "internal_toggle_maximize",
        "inner_position", "outer_position",   "inner_size",
        "outer_size",     "is_always_on_top", "is_closable",
        "is_decorated",   "is_enabled",       "is_focused",
        "is_fullscreen",  "is_maximizable",   "is_maximized",
        "is_minimizable", "is_minimized",     "is_resizable",
        "is_visible",     "scale_factor",     "theme",
        "title"};
    bool known = false;
    for (const char* k : kKnown) known = known || cmd == k;
    if (!known) return false;
    Window* w = target_window(app, call);
    if (!w) return true;
    GtkWindow* g = w->gtk_window();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g));
    const auto state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    const WindowConfig& cfg = w->config();
    if (cmd == "hide") {
      auto r = w->hide();
      r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
    } else if (cmd == "start_dragging") {
      auto r = w->start_dragging();
      r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
    } else if (cmd == "internal_toggle_maximize") {
      // Only a window the user may resize can be maximised.
      if (gtk_window_get_resizable(g)) {
        if (gtk_window_is_maximized(g))
          gtk_window_unmaximize(g);
        else
          gtk_window_maximize(g);
      }
      call.reply.resolve(nullptr);
    } else if (cmd == "inner_position") {
      reply_result<PhysicalPosition>(call, w->inner_position(),
                                     [](const PhysicalPosition& p) { return position_value(p); });
    } else if (cmd == "outer_position") {
      reply_result<PhysicalPosition>(call, w->outer_position(),
                                     [](const PhysicalPosition& p) { return position_value(p); });
    } else if (cmd == "inner_size") {
      reply_result<PhysicalSize>(call, w->inner_size(),
                                 [](const PhysicalSize& s) { return size_value(s); });
    } else if (cmd == "outer_size") {
      reply_result<PhysicalSize>(call, w->outer_size(),
                                 [](const PhysicalSize& s) { return size_value(s); });
    } else if (cmd == "is_always_on_top") {
      call.reply.resolve(cfg.always_on_top);
    } else if (cmd == "is_closable") {
      call.reply.resolve(gtk_window_get_deletable(g) != 0);
    } else if (cmd == "is_decorated") {
      call.reply.resolve(gtk_window_get_decorated(g) != 0);
    } else if (cmd == "is_enabled") {
      call.reply.resolve(gtk_widget_get_sensitive(GTK_WIDGET(g)) != 0);
    } else if (cmd == "is_focused") {
      call.reply.resolve(gtk_window_is_active(g) != 0);
    } else if (cmd == "is_fullscreen") {
      call.reply.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    } else if (cmd == "is_maximizable") {
      call.reply.resolve(gtk_window_get_resizable(g) != 0);
    } else if (cmd == "is_maximized") {
      call.reply.resolve(gtk_window_is_maximized(g) != 0);
    } else if (cmd == "is_minimizable") {
      call.reply.resolve(true);
    } else if (cmd == "is_minimized") {
      call.reply.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    } else if (cmd == "is_resizable") {
      call.reply.resolve(gtk_window_get_resizable(g) != 0);
    } else if (cmd == "is_visible") {
      auto r = w->is_visible();
      r ? call.reply.resolve(*r) : call.reply.reject(r.error());
    } else if (cmd == "scale_factor") {
      call.reply.resolve(w->scale_factor());
    } else if (cmd == "theme") {
      gboolean dark = FALSE;
      if (GtkSettings* s = gtk_settings_get_default())
        g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
      call.reply.resolve(dark ? "dark" : "light");
    } else if (cmd == "title") {
      call.reply.resolve(w->title());
    }
    return true;
  }

 private:
  static void monitor_query(App& app, std::string_view cmd, Invoke& call) {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = nullptr;
    if (cmd == "primary_monitor") {
      m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    } else if (cmd == "current_monitor") {
      Window* w = target_window(app, call);
      if (!w) return;
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
      m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    } else {
      auto x = call.int_arg("x");
      if (!x) return call.reply.reject(x.error());
      auto y = call.int_arg("y");
      if (!y) return call.reply.reject(y.error());
      for (const auto& mon : app.monitors()) {
        if (*x >= mon.position.x && *x < mon.position.x + mon.size.width && *y >= mon.position.y &&
            *y < mon.position.y + mon.size.height)
          return call.reply.resolve(monitor_value(mon));
      }
      return call.reply.resolve(nullptr);
    }
    if (!m) return call.reply.resolve(nullptr);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    call.reply.resolve(
        monitor_value(Monitor{model ? model : "",
                              {std::int64_t{g.x} * s, std::int64_t{g.y} * s},
                              {std::int64_t{g.width} * s, std::int64_t{g.height} * s},
                              double(s)}));
  }
};

class WebviewArea final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(App& app, std::string_view cmd, Invoke& call) override {
    if (cmd == "get_all_webviews") {
      Array out;
      for (Window* w : app.windows())
        out.push_back(obj({{"windowLabel", w->label()}, {"label", w->label()}}));
      call.reply.resolve(Value(std::move(out)));
      return true;
    }
    if (cmd != "webview_position" && cmd != "webview_size" && cmd != "internal_toggle_devtools")
      return false;
    Window* w = target_window(app, call);
    if (!w) return true;
    if (cmd == "webview_position") {
      // The web view fills its window.
      call.reply.resolve(position_value({0, 0}));
    } else if (cmd == "webview_size") {
      reply_result<PhysicalSize>(call, w->inner_size(),
                                 [](const PhysicalSize& s) { return size_value(s); });
    } else {
      // The inspector exists only where developer extras are on, which release pages never have.
      WebKitSettings* s = webkit_web_view_get_settings(w->web_view());
      if (webkit_settings_get_enable_developer_extras(s))
        webkit_web_inspector_show(webkit_web_view_get_inspector(w->web_view()));
      call.reply.resolve(nullptr);
    }
    return true;
  }
};

std::string home_dir() {
  return g_get_home_dir();
}

class PathArea final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(App& app, std::string_view cmd, Invoke& call) override {
    namespace fs = std::filesystem;
    auto path_arg = [&]() -> std::optional<std::string> {
      auto p = call.string_arg("path");
      if (!p) {
        call.reply.reject(p.error());
        return std::nullopt;
      }
      return *p;
    };
    auto paths_arg = [&]() -> std::optional<std::vector<std::string>> {
      auto v = call.value_arg("paths");
      if (!v) {
        call.reply.reject(v.error());
        return std::nullopt;
      }
      const auto* arr = (*v)->if_array();
      std::vector<std::string> out;
      for (const auto& e : arr ? *arr : Array{}) {
        if (!e.if_string())
          arr = nullptr;
        else
          out.push_back(*e.if_string());
      }
      if (!arr) {
        call.reply.reject(call.arg_error("paths", "expected a sequence of strings"));
        return std::nullopt;
      }
      return out;
    };
    if (cmd == "join" || cmd == "resolve") {
      auto parts = paths_arg();
      if (!parts) return true;
      fs::path p = cmd == "resolve" ? fs::current_path() : fs::path();
      for (const auto& s : *parts) p /= s;
      call.reply.resolve(p.lexically_normal().string());
    } else if (cmd == "normalize") {
      auto p = path_arg();
      if (p) call.reply.resolve(fs::path(*p).lexically_normal().string());
    } else if (cmd == "dirname") {
      auto p = path_arg();
      if (!p) return true;
      fs::path q(*p);
      if (!q.has_parent_path() || q.parent_path() == q)
        call.reply.reject("Couldn't get the parent directory");
      else
        call.reply.resolve(q.parent_path().string());
    } else if (cmd == "extname") {
      auto p = path_arg();
      if (!p) return true;
      auto ext = fs::path(*p).extension().string();
      if (ext.empty())
        call.reply.reject("Couldn't get the extension of the file");
      else
        call.reply.resolve(ext.substr(1));
    } else if (cmd == "basename") {
      auto p = path_arg();
      if (!p) return true;
      std::string base = fs::path(*p).filename().string();
      auto ext = call.optional_string_arg("ext");
      if (ext && *ext && base.size() > (*ext)->size() &&
          base.compare(base.size() - (*ext)->size(), (*ext)->size(), **ext) == 0)
        base.resize(base.size() - (*ext)->size());
      if (base.empty())
        call.reply.reject("Couldn't get the basename");
      else
        call.reply.resolve(base);
    } else if (cmd == "is_absolute") {
      auto p = path_arg();
      if (p) call.reply.resolve(fs::path(*p).is_absolute());
    } else if (cmd == "resolve_directory") {
      resolve_directory(app, call);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Directories by name: the user's standard folders and this application's own.
  static void resolve_directory(App& app, Invoke& call) {
    auto dir = call.string_arg("directory");
    if (!dir) return call.reply.reject(dir.error());
    const std::string id = app.context().identifier;
    const std::map<std::string, std::string> table = {
        {"home", home_dir()},
        {"config", g_get_user_config_dir()},
        {"data", g_get_user_data_dir()},
        {"cache", g_get_user_cache_dir()},
        {"temp", g_get_tmp_dir()},
        {"runtime", g_get_user_runtime_dir()},
        {"appConfig", std::string(g_get_user_config_dir()) + "/" + id},
        {"appData", std::string(g_get_user_data_dir()) + "/" + id},
        {"appCache", std::string(g_get_user_cache_dir()) + "/" + id},
    };
    auto it = table.find(*dir);
    if (it == table.end()) return call.reply.reject("unknown directory: " + *dir);
    std::filesystem::path p = it->second;
    auto sub = call.optional_string_arg("path");
    if (!sub) return call.reply.reject(sub.error());
    if (*sub) p /= **sub;
    call.reply.resolve(p.lexically_normal().string());
  }
};

class ResourcesArea final : public Plugin {
 public:
  explicit ResourcesArea(AppInner& in) : in_(in) {}
  std::string_view name() const override { return "resources"; }
  bool handle(App&, std::string_view cmd, Invoke& call) override {
    if (cmd != "close") return false;
    auto rid = call.int_arg("rid");
    if (!rid) return call.reply.reject(rid.error()), true;
    if (in_.resources.erase(static_cast<std::uint64_t>(*rid)) == 0)
      return call.reply.reject("resource id " + std::to_string(*rid) + " is invalid"), true;
    call.reply.resolve(nullptr);
    return true;
  }

 private:
  AppInner& in_;
};

// Native menus, tray icons and images made by the page: this shell does not offer them.
class UnsupportedArea final : public Plugin {
 public:
  explicit UnsupportedArea(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(App&, std::string_view cmd, Invoke& call) override {
    call.reply.reject("plugin:" + name_ + "|" + std::string(cmd) +
                      " is not supported by this shell");
    return true;
  }

 private:
  std::string name_;
};

}  // namespace

void add_core_plugins(AppInner& inner) {
  inner.core_plugins.push_back(std::make_unique<AppArea>());
  inner.core_plugins.push_back(std::make_unique<EventArea>(inner));
  inner.core_plugins.push_back(std::make_unique<WindowArea>());
  inner.core_plugins.push_back(std::make_unique<WebviewArea>());
  inner.core_plugins.push_back(std::make_unique<PathArea>());
  inner.core_plugins.push_back(std::make_unique<ResourcesArea>(inner));
  for (const char* n : {"image", "menu", "tray"})
    inner.core_plugins.push_back(std::make_unique<UnsupportedArea>(n));
}

}  // namespace shell::detail
