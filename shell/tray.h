#pragma once
// Tray icon with a menu. The backend puts it on the desktop; the default one loads
// libayatana-appindicator3 (or libappindicator3) at run time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace shell {

struct TrayRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  bool button_up = true;
  TrayRect rect;  // the icon's position and size, physical pixels
};

struct MenuItemSpec {
  std::string id;  // empty for a separator
  std::string label;
};

struct TrayConfig {
  std::string id;
  GdkPixbuf* icon = nullptr;  // borrowed for the call; the backend keeps what it needs
  std::string tooltip;
  std::vector<MenuItemSpec> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

// What puts the icon and its menu on the desktop. All calls run on the main thread.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual base::Result<void> create(const std::string& id, GdkPixbuf* icon,
                                    const std::string& tooltip, GtkWidget* menu) = 0;
  // Backends that see clicks report them here.
  std::function<void(const TrayEvent&)> on_event;
};

std::unique_ptr<TrayBackend> make_appindicator_backend();

// The tray as built: relabel menu items from any thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_item_text(const std::string& id, const std::string& text) = 0;
  // Main thread: the label an item shows now.
  virtual std::string item_text(const std::string& id) const = 0;
  // Main thread: chooses a menu item, as the user would.
  virtual void activate_item(const std::string& id) = 0;
};

}  // namespace shell
