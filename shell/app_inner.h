#pragma once
// What an App handle shares: the context, the plugin chain, the handlers and, on the main
// thread, the windows, the tray and the page's listeners. Only the shell's own sources include
// this.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app.h"
#include "shell/listeners.h"
#include "shell/resources.h"

namespace shell::detail {

class WindowImpl;
class TrayImpl;

struct AppInner {
  Context ctx;
  Csp policy;
  std::vector<std::unique_ptr<Plugin>> plugins;       // the chain, in registration order
  std::vector<std::unique_ptr<Plugin>> core_plugins;  // app, event, window, webview, path, ...
  std::vector<std::function<void()>> before_restart;  // the node's, ahead of the plugins' own
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  SetupHandler setup;
  std::unique_ptr<TrayBackend> tray_backend;
  std::vector<std::string> argv;
  // The program's own path, resolved when the shell was built: an update replaces the file
  // there, so a restart runs the new program, not the running image.
  std::string program;
  std::weak_ptr<AppInner> self;

  // Main thread only from here on.
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::unique_ptr<TrayImpl> tray;
  Listeners listeners;
  Resources resources;

  std::atomic<int> exit_status{0};
  std::atomic<bool> quitting{false};

  App handle() { return App(self.lock()); }
  Plugin* find_plugin(std::string_view name) const;
  void route(Invoke& call);
  void deliver_callback(WebKitWebView* view, std::int64_t callback, const std::string& json);
  // The answer (a reply envelope) to the page's call `call` of the document with `key`.
  void deliver_reply(WebKitWebView* view, std::uint64_t call, const std::string& key,
                     const std::string& envelope);
  void emit(std::string_view target, std::string_view event, const std::string& payload_json);
  WindowImpl* window_of(WebKitWebView* view) const;
  void on_window_destroyed(WindowImpl* w);
};

}  // namespace shell::detail
