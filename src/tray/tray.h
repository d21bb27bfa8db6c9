#pragma once
// The tray icon, its menu and the popup window.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "src/node/node.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace zz::tray {

inline constexpr const char* kPopupLabel = "popup";
inline constexpr const char* kTooltip = "Ziveve Zired - Measuring censorship";

// The popup's settings: 360 x 520, hidden at creation, frameless, on top, not in the task bar.
shell::WindowConfig popup_config();

// The first of these that reads and decodes: the files, then the built-in image (null when even
// that fails). The caller owns the result.
GdkPixbuf* load_tray_icon(const std::vector<std::string>& files);

// Where an installed program finds its tray icon: the 32 x 32 icon of the hicolor theme under
// the program's own prefix ("<prefix>/bin/<program>" ->
// "<prefix>/share/icons/hicolor/32x32/apps/<identifier>.png").
std::vector<std::string> tray_icon_files(const std::filesystem::path& program,
                                         std::string_view identifier);

// Builds the menu (Dashboard, Pause, Quit) and the tray icon.
base::Result<void> setup_tray(shell::App& app, std::shared_ptr<node::Node> node);

void show_popup(shell::App& app);
void create_popup(shell::App& app);
void toggle_popup(shell::App& app);
void position_and_show(shell::App& app, shell::Window& window);

// Menu choices and tray events, as the tray delivers them (main thread).
void on_menu_item(shell::App& app, const std::shared_ptr<node::Node>& node, const std::string& id);
void on_tray_event(shell::App& app, const shell::TrayEvent& event);

// Sent to the page after each flip of the pause flag, with {"paused": the flag}.
inline constexpr const char* kPauseChangedEvent = "zired-pause-changed";

// After a flip of the pause flag (tray or page), from any thread: on the main thread, the
// Pause/Resume item is set from the flag as it is then and the page is sent kPauseChangedEvent.
void show_pause_state();

}  // namespace zz::tray
