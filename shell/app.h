#pragma once
// The desktop shell: a builder that collects plugins, managed state and handlers, and the app
// handle that runs the GTK event loop and reaches windows, events and the tray.
//
//   shell::Builder b;
//   b.plugin(std::make_unique<shell::ProcessPlugin>());
//   b.manage(state);                                    // std::shared_ptr<T>, fetched by type
//   b.on_window_event([](shell::App&, shell::Window& w, shell::WindowEvent& e) { ... });
//   b.invoke_handler([](shell::App& app, shell::Invoke& call) { return handled; });
//   b.setup([](shell::App& app) -> base::Result<void> { ... });
//   auto app = b.build(std::move(context));            // error: the shell cannot be built
//   int status = app->run();                            // returns after exit(status)
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "shell/context.h"
#include "shell/ipc.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace shell {

class App;

// A plugin serves the commands "plugin:<name>|<command>" and may hook into the build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // While the shell is being built, before any window or tray exists.
  virtual base::Result<void> build(App&) { return {}; }
  // Answers a command of this plugin; false when the plugin has no such command.
  virtual bool handle(App&, std::string_view command, Invoke& call) = 0;
  // Just before the process re-executes itself.
  virtual void before_restart(App&) {}
};

using SetupHandler = std::function<base::Result<void>(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
// Answers true when it took the call (it then settles the reply, now or later).
using InvokeHandler = std::function<bool(App&, Invoke&)>;

namespace detail {
struct AppInner;
}

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  // Runs the event loop until exit(); calls the setup handler once it is ready. Main thread.
  int run();
  // Ends the event loop with this status. Any thread.
  void exit(int status) const;
  // Re-executes the program after the plugins released what a new instance needs. Main thread.
  [[noreturn]] void restart() const;
  // Runs fn (on the main thread, bounded by fn itself) before every restart, ahead of the
  // plugins' own preparations. Main thread.
  void before_restart(std::function<void()> fn) const;
  // Queues fn on the main thread, in order. Any thread; never waits.
  void run_on_main(std::function<void()> fn) const;

  // Sends the event to every listener of every web view. Any thread.
  void emit(std::string_view event, const base::json::Value& payload) const;
  void emit_to(std::string_view label, std::string_view event,
               const base::json::Value& payload) const;
  // The payload as JSON text; fails when it is not one JSON document.
  base::Result<void> emit_json(std::string_view event, std::string_view payload_json) const;

  const Context& context() const;
  // The program's arguments as given to the builder.
  const std::vector<std::string>& args() const;

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  template <class P>
  P* plugin() const {
    for (auto* p : plugins()) {
      if (auto* q = dynamic_cast<P*>(p)) return q;
    }
    return nullptr;
  }

  // Main thread only.
  Window* window(std::string_view label) const;
  std::vector<Window*> windows() const;
  base::Result<Window*> create_window(WindowConfig config) const;
  // Destroys the window and its page.
  void close_window(std::string_view label) const;
  std::vector<Monitor> monitors() const;
  base::Result<Tray*> create_tray(TrayConfig config) const;

  // The page address of an embedded path ("index.html" -> "zz://localhost/index.html").
  static std::string page_url(std::string_view path);
  static constexpr std::string_view kScheme = "zz";

  explicit operator bool() const { return inner_ != nullptr; }
  detail::AppInner* inner() const { return inner_.get(); }

 private:
  std::shared_ptr<void> find_state(std::type_index t) const;
  std::vector<Plugin*> plugins() const;
  std::shared_ptr<detail::AppInner> inner_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> p);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::move(value));
  }
  Builder& on_window_event(WindowEventHandler h);
  Builder& invoke_handler(InvokeHandler h);
  Builder& setup(SetupHandler h);
  Builder& tray_backend(std::unique_ptr<TrayBackend> backend);
  // Program arguments, kept for a restart and handed to a running instance.
  Builder& args(std::vector<std::string> argv);

  base::Result<App> build(Context context);

 private:
  Builder& manage_any(std::type_index t, std::shared_ptr<void> v);
  std::unique_ptr<detail::AppInner> inner_;
};

}  // namespace shell
