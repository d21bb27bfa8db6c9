#pragma once
// The shell's shared insides; only the shell's own sources include this.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.h"

namespace shell::detail {

class WindowImpl;
class TrayImpl;

struct Listener {
  std::uint64_t id;
  std::string event;
  std::string webview;
  std::int64_t handler;
};

struct AppInner {
  Context ctx;
  Csp policy;
  std::vector<std::unique_ptr<Plugin>> plugins;       // the chain, in registration order
  std::vector<std::unique_ptr<Plugin>> core_plugins;  // app, event, window, webview, path, ...
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  SetupHandler setup;
  std::unique_ptr<TrayBackend> tray_backend;
  std::vector<std::string> argv;
  std::weak_ptr<AppInner> self;

  // Main thread only from here on.
  WebKitWebContext* web_context = nullptr;
  JSCContext* js = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::unique_ptr<TrayImpl> tray;
  std::vector<Listener> listeners;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::shared_ptr<void>> resources;
  std::uint64_t next_resource = 1;

  std::atomic<int> exit_status{0};
  std::atomic<bool> quitting{false};

  App handle() { return App(self.lock()); }
  Plugin* find_plugin(std::string_view name) const;
  void route(Invoke& call);
  void deliver_callback(WebKitWebView* view, std::int64_t callback, const std::string& json);
  void emit(std::string_view target, std::string_view event, const std::string& payload_json);
  WindowImpl* window_of(WebKitWebView* view) const;
  void on_window_destroyed(WindowImpl* w);
};

// The reply handle of one script message (its reference is taken) and a channel to a page callback.
Reply make_reply(std::weak_ptr<AppInner> app, WebKitScriptMessageReply* reply, std::string command);
Channel make_channel(std::weak_ptr<AppInner> app, WebKitWebView* view, std::int64_t callback);

// Runs fn later on the main thread; order is kept.
void post_main(std::function<void()> fn);

std::string json_quote(std::string_view s);

}  // namespace shell::detail
