/*
 * Builds the tray's GTK menu and puts it on the desktop through an indicator library loaded at run
 * time. init() makes the items, records them by id and hands the finished menu to the backend,
 * which loads the library, writes the icon to a file and creates the indicator. A chosen item
 * comes back through GTK's "activate" signal to on_activate(), which passes its id to the
 * configured callback. Label changes go the other way, through the id map and then the main
 * thread.
 */
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "base/log/log.h"
#include "shell/main_thread.h"
#include "shell/tray_impl.h"

namespace shell {
namespace detail {

TrayImpl::~TrayImpl() {
  if (menu_) g_object_unref(menu_);
}

base::Result<void> TrayImpl::init(TrayBackend& backend) {
  menu_ = gtk_menu_new();
  // A new widget has only a floating reference. Sinking it gives this object a reference of its
  // own, which the destructor releases.
  g_object_ref_sink(menu_);
  for (const auto& spec : config_.menu) {
    // An empty id makes a separator, which gets no signal and no entry in items_, so no lookup by
    // id finds it.
    GtkWidget* item = spec.id.empty() ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(spec.label.c_str());
    if (!item) return base::err("cannot create the menu item " + spec.id);
    if (!spec.id.empty()) {
      // The item owns this copy of the id and frees it with itself; on_activate() reads it back to
      // tell which item was chosen.
      g_object_set_data_full(G_OBJECT(item), "zz-item-id", g_strdup(spec.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
      // With a duplicate id both items stay in the menu and report the same id, but later lookups
      // reach only the last one.
      items_[spec.id] = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);
  // Set before create(), so the backend has its callback by the time the icon exists.
  backend.on_event = config_.on_event;
  return backend.create(config_.id, config_.icon, config_.tooltip, menu_);
}

void TrayImpl::on_activate(GtkMenuItem* item, gpointer self) {
  auto* t = static_cast<TrayImpl*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zz-item-id"));
  if (id && t->config_.on_menu) t->config_.on_menu(id);
}

void TrayImpl::set_item_text(const std::string& id, const std::string& text) {
  // Items live as long as the process, so the pointer stays good until the main thread runs.
  auto it = items_.find(id);
  if (it == items_.end()) return;
  GtkWidget* item = it->second;
  // The text is copied into the task, so the caller's string may be gone when it runs.
  post_main([item, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str()); });
}

std::string TrayImpl::item_text(const std::string& id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return {};
  const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
  return l ? l : "";
}

void TrayImpl::activate_item(const std::string& id) {
  // GTK emits the same "activate" signal as for a real click, so this ends in on_menu too. An
  // unknown id does nothing.
  if (auto it = items_.find(id); it != items_.end())
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

namespace {

// The indicator libraries' entry points, looked up at run time.
struct IndicatorApi {
  void* handle = nullptr;
  void* (*create)(const char*, const char*, int) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_title)(void*, const char*) = nullptr;
};

// Tries the libraries in order and takes the first that has the three required functions. Its
// handle stays open, because the returned pointers lead into the library. When neither will do,
// the error lists the reason for each.
base::Result<IndicatorApi> load_indicator() {
  std::string errors;
  for (const char* lib : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      errors += std::string(errors.empty() ? "" : "; ") + dlerror();
      continue;
    }
    IndicatorApi api;
    api.handle = h;
    api.create = reinterpret_cast<decltype(api.create)>(dlsym(h, "app_indicator_new"));
    api.set_status =
        reinterpret_cast<decltype(api.set_status)>(dlsym(h, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(h, "app_indicator_set_menu"));
    api.set_title = reinterpret_cast<decltype(api.set_title)>(dlsym(h, "app_indicator_set_title"));
    // set_title is not required here, so its caller tests it for null before use.
    if (api.create && api.set_status && api.set_menu) return api;
    errors += std::string(errors.empty() ? "" : "; ") + lib + " lacks the indicator functions";
    dlclose(h);
  }
  return base::err("no tray library could be loaded: " + errors);
}

class AppIndicatorBackend final : public TrayBackend {
 public:
  base::Result<void> create(const std::string& id, GdkPixbuf* icon, const std::string& tooltip,
                            GtkWidget* menu) override {
    auto api = load_indicator();
    if (!api) return std::move(api).take_error();
    api_ = *api;
    // The indicator takes its image by file name: keep a copy in the user's private run dir.
    gchar* dir = g_build_filename(g_get_user_runtime_dir(), id.c_str(), nullptr);
    g_mkdir_with_parents(dir, 0700);
    gchar* path = g_build_filename(dir, "tray-icon.png", nullptr);
    GError* e = nullptr;
    // Without an icon, or when it cannot be saved, the path stays empty and the indicator is
    // created all the same.
    const bool saved = icon && gdk_pixbuf_save(icon, path, "png", &e, nullptr);
    std::string icon_path = saved ? path : "";
    if (e) g_error_free(e);
    g_free(path);
    g_free(dir);
    indicator_ = api_.create(id.c_str(), icon_path.c_str(), 0 /* application status */);
    if (!indicator_) return base::err("the tray indicator cannot be created");
    // An indicator starts out passive, which keeps it hidden until this call.
    api_.set_status(indicator_, 1 /* active */);
    api_.set_menu(indicator_, GTK_MENU(menu));
    if (api_.set_title) api_.set_title(indicator_, tooltip.c_str());
    return {};
  }

 private:
  IndicatorApi api_;
  void* indicator_ = nullptr;
};

}  // namespace
}  // namespace detail

std::unique_ptr<TrayBackend> make_appindicator_backend() {
  return std::make_unique<detail::AppIndicatorBackend>();
}

}  // namespace shell
