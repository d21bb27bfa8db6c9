#pragma once
// A top-level window with one web view, created and used on the main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

struct PhysicalPosition {
  std::int64_t x = 0, y = 0;
};
struct PhysicalSize {
  std::int64_t width = 0, height = 0;
};
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
};

struct WindowConfig {
  std::string label;
  // A path of the embedded page ("index.html"), or an outside address when `external`.
  std::string url = "index.html";
  bool external = false;
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized, Destroyed };

class Window;
struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to keep the window open.
  bool prevent_close = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual const WindowConfig& config() const = 0;
  virtual GtkWindow* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;

  virtual base::Result<void> show() = 0;
  virtual base::Result<void> hide() = 0;
  virtual base::Result<void> set_focus() = 0;
  virtual base::Result<void> center() = 0;
  virtual base::Result<void> set_position(PhysicalPosition p) = 0;
  virtual base::Result<bool> is_visible() const = 0;
  virtual base::Result<bool> is_focused() const = 0;
  virtual base::Result<PhysicalPosition> outer_position() const = 0;
  virtual base::Result<PhysicalPosition> inner_position() const = 0;
  virtual base::Result<PhysicalSize> outer_size() const = 0;
  virtual base::Result<PhysicalSize> inner_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::string title() const = 0;
  virtual std::string url() const = 0;
  // Starts a move of the window by the pointer, as a press on a title bar would.
  virtual base::Result<void> start_dragging() = 0;
};

}  // namespace shell
