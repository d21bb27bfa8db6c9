/*
 * Assembles the desktop shell from what a Builder collected, runs its GTK main loop and passes
 * page requests to the code that answers them. Builder::build moves the collected state into one
 * shared AppInner, which App handles refer to. A page's command goes through route to a plugin or
 * the invoke handler, while results and events travel back as JavaScript calls with GVariant
 * arguments. exit and the emit functions queue their work through post_main with weak pointers, so
 * a closure that runs after the state is gone does nothing.
 */
#include "shell/app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/value.h"
#include "base/log/log.h"
#include "shell/app_inner.h"
#include "shell/main_thread.h"
#include "shell/plugins/core.h"
#include "shell/rendering.h"
#include "shell/tray_impl.h"
#include "shell/window_impl.h"

namespace shell {
namespace detail {
namespace {

// Answers one page request from the embedded files. The data pointer is the raw AppInner that
// build registered, with no reference taken, so the AppInner has to outlive the use of this
// scheme.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* inner = static_cast<AppInner*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string own = App::page_url("");
  if (!uri || std::string_view(uri).substr(0, own.size()) != own || !inner->ctx.assets) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(*inner->ctx.assets, inner->policy, path ? path : "");
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const gsize size = asset->bytes.size();
  // g_bytes_new copies the content, so the stream does not depend on the local asset after this
  // function returns.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  if (asset->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // The request and the response hold their own references by now; these calls give up only the
  // local ones.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// With the default XDG directories, identifier "demo" gives ~/.local/share/demo/webview for data
// and ~/.cache/demo/webview for the cache.
std::string data_dir(const std::string& identifier, bool cache) {
  const char* base = cache ? g_get_user_cache_dir() : g_get_user_data_dir();
  gchar* p = g_build_filename(base, identifier.c_str(), "webview", nullptr);
  std::string out(p);
  g_free(p);
  return out;
}

// Core plugins are searched first, so a plugin added through the builder cannot take over the
// commands of a core plugin with the same name.
Plugin* AppInner::find_plugin(std::string_view name) const {
  for (const auto& p : core_plugins) {
    if (p->name() == name) return p.get();
  }
  for (const auto& p : plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

WindowImpl* AppInner::window_of(WebKitWebView* view) const {
  for (const auto& w : windows) {
    // The null test matters: a window without a web view would otherwise match a null argument.
    if (view && w->web_view() == view) return w.get();
  }
  return nullptr;
}

void AppInner::on_window_destroyed(WindowImpl* w) {
  // The label is read while the window still exists. Dropping its listeners here also keeps a
  // later window with the same label from inheriting them.
  listeners.drop_webview(w->label());
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() == w) {
      // Destroyed from inside its own signal: free it once the signal has returned.
      WindowImpl* raw = it->release();
      // The entry leaves the list at once, so lookups by label no longer find the window although
      // its object lives until the posted delete.
      windows.erase(it);
      post_main([raw] { delete raw; });
      return;
    }
  }
}

// Every path settles the call or hands it to a handler that took it. The access check comes first,
// then the origin check, then the dispatch; a handler that answers false falls through to the "not
// found" rejection at the end.
void AppInner::route(Invoke& call) {
  auto admitted = check_command(ctx.grants, call.command, call.caller);
  if (!admitted) {
    call.reply.reject(admitted.error());
    return;
  }
  // Only our own pages reach the node: an outside page gets no command at all.
  if (!call.caller.local) {
    // The text is the same as that of an access refusal, so the page cannot tell the two cases
    // apart.
    call.reply.reject("Command " + call.command + " not allowed by ACL");
    return;
  }
  App app = handle();
  constexpr std::string_view kPrefix = "plugin:";
  std::string_view key = call.command;
  if (key.substr(0, kPrefix.size()) == kPrefix) {
    key.remove_prefix(kPrefix.size());
    auto bar = key.find('|');
    // "plugin:window|hide" looks up "window" and passes on "hide". A key without a bar yields no
    // plugin and ends as not found.
    Plugin* p = bar == std::string_view::npos ? nullptr : find_plugin(key.substr(0, bar));
    if (p) {
      // The scopes must be in the call before handle runs, because the plugin gets them only
      // through it. Commands for the invoke handler do not get theirs set here.
      call.scopes = admitted->scopes;
      if (p->handle(app, key.substr(bar + 1), call)) return;
    }
  } else if (invoke && invoke(app, call)) {
    return;
  }
  call.reply.reject("Command " + call.command + " not found");
}

namespace {

// A GVariant text must be UTF-8; a value with broken bytes reaches the page with them replaced.
GVariant* text_variant(const std::string& text) {
  // Because the length is passed, an embedded NUL also counts as invalid and is replaced below,
  // where a plain C string would have been cut off at it.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return g_variant_new_string(text.c_str());
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariant* v = g_variant_new_string(valid);
  g_free(valid);
  return v;
}

}  // namespace

// The dictionary entries become the script's variables h and m. Passing the JSON as an argument,
// not pasting it into the script, means it needs no escaping. The identifier travels as a double,
// which is exact up to 2^53. No completion callback is given, so a script error goes unnoticed
// here.
void AppInner::deliver_callback(WebKitWebView* view, std::int64_t callback,
                                const std::string& json) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "h", g_variant_new_double(static_cast<double>(callback)));
  g_variant_builder_add(&b, "{sv}", "m", text_variant(json));
  webkit_web_view_call_async_javascript_function(
      view, "if (window.__ZZ_INTERNALS__) window.__ZZ_INTERNALS__.runCallback(h, JSON.parse(m));",
      -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Works like deliver_callback, but settle receives the envelope as unparsed text. The key skips
// text_variant, so it must already be valid UTF-8.
void AppInner::deliver_reply(WebKitWebView* view, std::uint64_t call, const std::string& key,
                             const std::string& envelope) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "c", g_variant_new_double(static_cast<double>(call)));
  g_variant_builder_add(&b, "{sv}", "k", g_variant_new_string(key.c_str()));
  g_variant_builder_add(&b, "{sv}", "m", text_variant(envelope));
  webkit_web_view_call_async_javascript_function(
      view, "if (window.__ZZ_INTERNALS__) window.__ZZ_INTERNALS__.settle(c, k, m);", -1,
      g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppInner::emit(std::string_view target, std::string_view event, const std::string& payload) {
  // Loops over a copy, so a change to the listener list during delivery cannot invalidate the
  // iteration. An empty target selects listeners in every web view.
  for (const auto& l : std::vector<Listener>(listeners.all)) {
    if (l.event != event || (!target.empty() && l.webview != target)) continue;
    WindowImpl* w = nullptr;
    for (const auto& x : windows) {
      if (x->label() == l.webview) w = x.get();
    }
    if (!w || !w->web_view()) continue;
    // The payload is inserted as it stands and must already be one JSON value; only the event name
    // is quoted. Event "tick" with id 3 and payload 5 gives {"event":"tick","id":3,"payload":5}.
    std::string json = "{\"event\":";
    base::json::append_quoted(json, event);
    json += ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + payload + "}";
    deliver_callback(w->web_view(), l.handler, json);
  }
}

namespace {

// The file this process was started from. Read once, at start-up: after a package upgrade
// the link names the replaced file (" (deleted)"), while the path holds the new program.
std::string own_program_path() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Only an absolute path is kept, since execv would resolve a relative one against the working
  // directory of that moment.
  if (ec || exe.empty() || exe.front() != '/') return "/proc/self/exe";
  return exe;
}

}  // namespace

}  // namespace detail

int App::run() {
  auto* in = inner_.get();
  in->loop = g_main_loop_new(nullptr, FALSE);
  // The setup handler is queued, not called directly, so that it runs on the main thread as part
  // of the loop.
  detail::post_main([in] {
    if (!in->setup) return;
    App app = in->handle();
    auto r = in->setup(app);
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      // A failed setup makes run return 101, the same status restart exits with when both attempts
      // to execute fail.
      in->exit_status = 101;
      in->quitting = true;
      g_main_loop_quit(in->loop);
    }
  });
  // GLib does not remember a g_main_loop_quit made before the loop runs, so an earlier request to
  // quit is seen only through this flag.
  if (!in->quitting) g_main_loop_run(in->loop);
  return in->exit_status.load();
}

void App::exit(int status) const {
  auto weak = std::weak_ptr<detail::AppInner>(inner_);
  inner_->exit_status = status;
  detail::post_main([weak, status] {
    if (auto in = weak.lock()) {
      in->exit_status = status;
      in->quitting = true;
      // There is no loop before run has been called; then the quitting flag alone carries the
      // request.
      if (in->loop) g_main_loop_quit(in->loop);
    }
  });
}

void App::before_restart(std::function<void()> fn) const {
  inner_->before_restart.push_back(std::move(fn));
}

// Replaces the process image and so never returns. The registered functions run first, then the
// builder's plugins; core plugins are not told.
void App::restart() const {
  for (auto& fn : inner_->before_restart) fn();
  for (auto& p : inner_->plugins) p->before_restart(const_cast<App&>(*this));
  std::vector<char*> argv;
  // These pointers refer to the strings in inner_->argv, which must not change before execv. build
  // makes sure there is at least one entry.
  for (auto& a : inner_->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards unwritten stdio buffers, so they are flushed first.
  fflush(nullptr);
  execv(inner_->program.c_str(), argv.data());
  std::fprintf(stderr, "restart of %s failed: %s; restarting the running program\n",
               inner_->program.c_str(), g_strerror(errno));
  // Reached only if the first execv failed, for example because the file was removed. This link
  // still leads to the running program's file even after it is deleted.
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: %s\n", g_strerror(errno));
  // Ends at once, without running exit handlers or static destructors.
  _exit(101);
}

void App::run_on_main(std::function<void()> fn) const {
  detail::post_main(std::move(fn));
}

void App::emit(std::string_view event, const base::json::Value& payload) const {
  emit_to("", event, payload);
}

void App::emit_to(std::string_view label, std::string_view event,
                  const base::json::Value& payload) const {
  auto weak = std::weak_ptr<detail::AppInner>(inner_);
  // The payload is serialized on the calling thread and the names are copied, so none of the
  // arguments has to outlive this call.
  detail::post_main([weak, label = std::string(label), event = std::string(event),
                     json = base::json::write(payload)] {
    if (auto in = weak.lock()) in->emit(label, event, json);
  });
}

base::Result<void> App::emit_json(std::string_view event, std::string_view payload_json) const {
  // Parsing serves only as a check. emit pastes the text into a larger JSON document, where a
  // malformed payload would spoil the whole message. The original text is sent, not a rewritten
  // one.
  auto parsed = base::json::parse(payload_json, base::json::Order::insertion);
  if (!parsed) return base::err("the event payload is not JSON: " + parsed.error());
  auto weak = std::weak_ptr<detail::AppInner>(inner_);
  detail::post_main([weak, event = std::string(event), json = std::string(payload_json)] {
    if (auto in = weak.lock()) in->emit("", event, json);
  });
  return {};
}

const Context& App::context() const {
  return inner_->ctx;
}

const std::vector<std::string>& App::args() const {
  return inner_->argv;
}

// Gives null for a type that was never managed. state<T>() casts the result without a check, so
// the key must be the type the value was stored under.
std::shared_ptr<void> App::find_state(std::type_index t) const {
  auto it = inner_->states.find(t);
  return it == inner_->states.end() ? nullptr : it->second;
}

// Builder plugins come before core plugins, the reverse of find_plugin, so plugin<P>() returns a
// builder plugin first when both kinds fit.
std::vector<Plugin*> App::plugins() const {
  std::vector<Plugin*> out;
  for (auto& p : inner_->plugins) out.push_back(p.get());
  for (auto& p : inner_->core_plugins) out.push_back(p.get());
  return out;
}

Window* App::window(std::string_view label) const {
  for (auto& w : inner_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (auto& w : inner_->windows) out.push_back(w.get());
  return out;
}

// Main thread only. Labels must be unique and use the ASCII characters below: "main/2" is
// accepted, "main window" is refused for its space.
base::Result<Window*> App::create_window(WindowConfig config) const {
  if (config.label.empty()) return base::err("a window needs a label");
  for (char c : config.label) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
      return base::err("window labels may only hold letters, digits, '-', '/', ':' and '_'");
  }
  if (window(config.label))
    return base::err("a window labelled `" + config.label + "` already exists");
  auto w = std::make_unique<detail::WindowImpl>(inner_.get(), std::move(config));
  // The window joins the list only after init succeeds. A failed one is destroyed here and its
  // label stays free.
  if (auto r = w->init(); !r) return std::move(r).take_error();
  Window* raw = w.get();
  inner_->windows.push_back(std::move(w));
  // The list keeps ownership. The pointer is valid until the delete that on_window_destroyed
  // queues, so callers should not keep it beyond the window's life.
  return raw;
}

void App::close_window(std::string_view label) const {
  // An unknown label is ignored. The list entry is not removed here; on_window_destroyed does
  // that.
  if (Window* w = window(label)) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
}

std::vector<Monitor> App::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // GDK reports geometry in logical pixels, so position and size are multiplied by the scale:
    // 1920 by 1080 at scale 2 is listed as 3840 by 2160.
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.push_back(Monitor{model ? model : "",
                          {std::int64_t{g.x} * s, std::int64_t{g.y} * s},
                          {std::int64_t{g.width} * s, std::int64_t{g.height} * s},
                          double(s)});
  }
  return out;
}

base::Result<Tray*> App::create_tray(TrayConfig config) const {
  if (inner_->tray) return base::err("the tray already exists");
  // A backend given to the builder takes precedence; the default one is made only when a tray is
  // first wanted.
  if (!inner_->tray_backend) inner_->tray_backend = make_appindicator_backend();
  auto tray = std::make_unique<detail::TrayImpl>(std::move(config));
  if (auto r = tray->init(*inner_->tray_backend); !r) return std::move(r).take_error();
  // Stored only after init succeeds, so a failed attempt does not block a later one with the
  // "already exists" error.
  inner_->tray = std::move(tray);
  return inner_->tray.get();
}

// One leading slash is dropped, so "/index.html" and "index.html" give the same address. The empty
// path gives the bare prefix that serve_scheme compares with.
std::string App::page_url(std::string_view path) {
  std::string out = std::string(kScheme) + "://localhost/";
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return out + std::string(path);
}

// The constructor, destructor and move are defined here because unique_ptr needs the complete
// AppInner type, which the public header only declares.
Builder::Builder() : inner_(std::make_unique<detail::AppInner>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  inner_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::manage_any(std::type_index t, std::shared_ptr<void> v) {
  // A second value of the same type replaces the first.
  inner_->states[t] = std::move(v);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  inner_->window_event = std::move(h);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  inner_->invoke = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHandler h) {
  inner_->setup = std::move(h);
  return *this;
}
Builder& Builder::tray_backend(std::unique_ptr<TrayBackend> backend) {
  inner_->tray_backend = std::move(backend);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  inner_->argv = std::move(argv);
  return *this;
}

base::Result<App> Builder::build(Context context) {
  if (!context.assets) return base::err("the context holds no page files");
  choose_renderer();  // before the display and the web context: both read it once
  if (!gtk_init_check(nullptr, nullptr)) return base::err("cannot open the display");
  // The two early returns above leave the collected state in the builder. From here it belongs to
  // the shared object, and the builder starts again with an empty one, so an error further down
  // discards the plugins and handlers.
  std::shared_ptr<detail::AppInner> inner(inner_.release());
  inner_ = std::make_unique<detail::AppInner>();
  inner->self = inner;
  inner->ctx = std::move(context);
  inner->policy = Csp::parse(inner->ctx.security_policy);
  // restart passes these strings to execv, and a program expects at least its own name as the
  // first argument.
  if (inner->argv.empty()) inner->argv.push_back("/proc/self/exe");
  inner->program = detail::own_program_path();
  inner->core_plugins = detail::core_plugins(inner->listeners, inner->resources);
  App app(inner);
  // Plugins are built in the order they were added, and the first error stops the build. The web
  // context is not created yet, so a plugin must not rely on it here.
  for (auto& p : inner->plugins) {
    if (auto r = p->build(app); !r) return std::move(r).take_error();
  }
  const auto& icon = inner->ctx.default_window_icon;
  // Needs four bytes per pixel: a 32 by 32 icon must hold exactly 4096 bytes. An icon of another
  // size is skipped without an error, and the check keeps the pixbuf from reading past the data.
  if (icon.width > 0 && icon.pixels.size() == std::size_t(icon.width) * icon.height * 4) {
    GBytes* b = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }
  const std::string data = detail::data_dir(inner->ctx.identifier, false);
  const std::string cache = detail::data_dir(inner->ctx.identifier, true);
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The data manager can be set only while the context is constructed, hence g_object_new with the
  // property. The context keeps its own reference, so the local one is dropped next.
  inner->web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr, nullptr));
  g_object_unref(mgr);
  webkit_web_context_register_uri_scheme(inner->web_context, std::string(App::kScheme).c_str(),
                                         detail::serve_scheme, inner.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(inner->web_context);
  // Secure, so that the page has crypto.subtle and the clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(App::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec,
                                                              std::string(App::kScheme).c_str());
  return app;
}

}  // namespace shell
