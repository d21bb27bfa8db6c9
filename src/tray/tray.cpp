/*
 * Puts the icon in the tray and drives the popup window from it. setup_tray picks an icon, creates
 * the tray with its callbacks and then fills the globals that show_pause_state needs; until then a
 * flip changes the flag but not the menu. A left click and the Dashboard item both go through
 * toggle_popup, which creates, hides or places and shows the window. The pause item flips the flag
 * on the node's run time and comes back to the main thread to update the menu and the page.
 */
#include "src/tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "shell/plugins/positioner.h"
#include "src/state/state.h"
#include "src/tray/builtin_icon.h"
#include "src/tray/placement.h"

namespace zz::tray {
namespace {

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::tray");
}

// Built once on the main thread and kept until the process ends, with the flag its
// Pause/Resume item names the action for.
shell::Tray* g_tray = nullptr;
shell::App g_app;
std::shared_ptr<std::atomic<bool>> g_paused;

// The caller owns the returned reference; null means the bytes did not decode.
GdkPixbuf* decode(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so without this reference the unref below could free the image.
    if (pb) g_object_ref(pb);
  } else {
    // A loader must be closed before its last unref, even after a failed write; closing it a
    // second time does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

// The node is taken by value so that the coroutine keeps it alive. The flip comes before
// show_pause_state, whose posted work reads the flag.
asio::awaitable<void> tray_pause_task(std::shared_ptr<node::Node> node) {
  const bool paused = state::flip_paused(*node->state().paused);
  show_pause_state();
  lg()->info("Zired {}", paused ? "paused" : "resumed");
  co_return;
}

}  // namespace

shell::WindowConfig popup_config() {
  shell::WindowConfig c;
  c.label = kPopupLabel;
  c.url = "index.html";
  c.title = "Ziveve Zired";
  c.width = 360;
  c.height = 520;
  c.resizable = false;
  // Stays hidden until position_and_show has placed it, so it does not appear in one spot and then
  // jump.
  c.visible = false;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  return c;
}

GdkPixbuf* load_tray_icon(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    // A file that opens but does not decode is passed over like a missing one.
    if (GdkPixbuf* pb = decode(ss.str())) return pb;
  }
  return decode(std::string(reinterpret_cast<const char*>(kBuiltinIcon), sizeof(kBuiltinIcon)));
}

std::vector<std::string> tray_icon_files(const std::filesystem::path& program,
                                         std::string_view identifier) {
  // Two steps up, from the program to its directory and then to the prefix: /usr/bin/x gives /usr.
  const std::filesystem::path prefix = program.parent_path().parent_path();
  return {
      (prefix / "share/icons/hicolor/32x32/apps" / (std::string(identifier) + ".png")).string()};
}

base::Result<void> setup_tray(shell::App& app, std::shared_ptr<node::Node> node) {
  // The installed icon beside the program, whatever the working directory; a program run from
  // its build directory has none there and shows the built-in image.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  GdkPixbuf* icon = load_tray_icon(ec ? std::vector<std::string>{}
                                      : tray_icon_files(program, app.context().identifier));
  if (!icon) {
    std::fprintf(stderr, "Failed to load embedded tray icon\n");
    // _exit runs no exit handlers and flushes no streams, so the message is flushed by hand first.
    std::fflush(nullptr);
    _exit(101);
  }
  // Taken before node is moved into the menu callback below, after which it is empty.
  std::shared_ptr<std::atomic<bool>> node_paused = node->state().paused;
  shell::TrayConfig cfg;
  cfg.id = app.context().identifier;
  cfg.icon = icon;
  cfg.tooltip = kTooltip;
  // on_menu_item matches these ids, and show_pause_state finds the item to rename by
  // "pause_resume". It starts as "Pause" because a fresh AppState is not paused.
  cfg.menu = {
      {"dashboard", "Dashboard"}, {"", ""}, {"pause_resume", "Pause"}, {"", ""}, {"quit", "Quit"}};
  cfg.on_menu = [app, node = std::move(node)](const std::string& id) mutable {
    on_menu_item(app, node, id);
  };
  cfg.on_event = [app](const shell::TrayEvent& e) mutable { on_tray_event(app, e); };
  auto tray = app.create_tray(std::move(cfg));
  g_object_unref(icon);
  if (!tray) return std::move(tray).take_error();
  // Reached only when the tray exists; after a failure g_tray stays null and show_pause_state does
  // nothing.
  g_paused = node_paused;
  g_app = app;
  g_tray = *tray;
  return {};
}

void on_menu_item(shell::App& app, const std::shared_ptr<node::Node>& node, const std::string& id) {
  if (id == "dashboard") {
    toggle_popup(app);
  } else if (id == "pause_resume") {
    node->runtime().spawn(tray_pause_task(node), "tray pause");
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_event(shell::App& app, const shell::TrayEvent& event) {
  // The positioner sees each event before the popup is toggled, so that it can place the window by
  // this very click.
  if (auto* pos = app.plugin<shell::PositionerPlugin>()) pos->on_tray_event(event);
  // Only the release counts: acting on the press as well would open the popup and close it again
  // in one click.
  if (event.kind == shell::TrayEvent::Kind::Click &&
      event.button == shell::TrayEvent::Button::Left && event.button_up)
    toggle_popup(app);
}

void show_pause_state() {
  if (!g_tray || !g_paused) return;
  // The state is read from the flag on the main thread, not taken from the value one flip saw:
  // flips on two threads may post in the reverse order of the flips, and the last word must be
  // the flag's.
  g_app.run_on_main([paused = g_paused] {
    const bool now = paused->load();
    g_tray->set_item_text("pause_resume", now ? "Resume" : "Pause");
    base::json::Object payload;
    payload.set("paused", now);
    g_app.emit(kPauseChangedEvent, base::json::Value(std::move(payload)));
  });
}

// Unlike toggle_popup, this never hides a popup that is already visible.
void show_popup(shell::App& app) {
  if (shell::Window* w = app.window(kPopupLabel))
    position_and_show(app, *w);
  else
    create_popup(app);
}

void create_popup(shell::App& app) {
  auto w = app.create_window(popup_config());
  if (!w) {
    lg()->error("Failed to create popup window: {}", w.error());
    return;
  }
  position_and_show(app, **w);
}

void toggle_popup(shell::App& app) {
  shell::Window* w = app.window(kPopupLabel);
  if (!w) {
    create_popup(app);
    return;
  }
  auto visible = w->is_visible();
  // When visibility cannot be read, the popup is shown rather than hidden.
  if (visible && *visible)
    (void)w->hide();
  else
    position_and_show(app, *w);
}

void position_and_show(shell::App& app, shell::Window& window) {
  // Starts as a failure, so a missing positioner takes the same centering path as a failed move.
  base::Result<void> moved = base::err("no window positioner");
  try {
    if (auto* pos = app.plugin<shell::PositionerPlugin>())
      moved = pos->move_window(app, window, shell::Position::TrayBottomCenter);
  } catch (...) {
    moved = base::err("the positioner failed");
  }
  if (!moved) {
    lg()->info("Tray position not set yet, centering popup on screen");
    (void)window.center();
  }
  auto pos = window.outer_position();
  auto size = window.outer_size();
  auto monitors = app.monitors();
  // A position or size that cannot be read, or an empty monitor list, counts as off screen.
  if (!pos || !size || monitors.empty() || !on_screen(*pos, *size, monitors)) {
    lg()->warn("Popup off-screen after positioning, centering on primary monitor");
    (void)window.center();
  }
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace zz::tray
