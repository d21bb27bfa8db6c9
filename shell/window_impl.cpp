/*
 * Builds a GTK window around one WebKit view, keeps the view on permitted pages and passes the
 * page's messages on to the app as calls. Each load start makes a fresh key and puts it into the
 * page scripts; the commit of that load makes it the current key if the page is local. A message
 * counts as the program's own only with the current key and a local address. init() has to succeed
 * before the other methods are used, since they work on the widgets it creates. The static
 * handlers get the object as their user data, so the destructor disconnects them before destroying
 * anything.
 */
#include "shell/window_impl.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "base/json/value.h"
#include "base/log/log.h"
#include "shell/app_inner.h"
#include "shell/bridge.h"
#include "shell/launch.h"
#include "shell/rendering.h"

namespace shell::detail {
namespace {

// 16 MiB, applied to the text of the arguments before it is parsed.
constexpr std::size_t kMaxMessageBytes = 16u << 20;

auto logger() {
  return base::log::get("shell");
}

// Replaces the first occurrence only. The text goes in as a quoted JSON string, so quotes or
// backslashes in it cannot end the script's literal early. The markers include the empty literal
// '' after the comment, so the result is one string, not two.
std::string replace_marker(std::string script, std::string_view marker, const std::string& text) {
  auto pos = script.find(marker);
  if (pos == std::string::npos) return script;
  std::string quoted;
  base::json::append_quoted(quoted, text);
  script.replace(pos, marker.size(), quoted);
  return script;
}

// 128 bits from the kernel's random source, as hex; empty if it cannot be had (then no
// message is taken as our page's).
std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues until all 16 are there.
  // Any failure other than an interruption gives up with an empty key.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", and 16 bytes become 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Compares in time that does not depend on where the texts first differ.
bool same_key(const std::string& a, const std::string& b) {
  // Two empty keys do not match. This matters because an empty page key stands for "no page is
  // ours", and a message with an empty key must not pass then.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A property that is missing or not a string leaves the result empty and present false, so callers
// can tell it from a real empty string. Both the property value and the C string belong to this
// function and are released here.
std::string js_string_property(JSCValue* obj, const char* name, bool* present) {
  std::string out;
  *present = false;
  if (!jsc_value_object_has_property(obj, name)) return out;
  JSCValue* v = jsc_value_object_get_property(obj, name);
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
    *present = true;
  }
  g_object_unref(v);
  return out;
}

WebKitHardwareAccelerationPolicy acceleration_policy() {
  switch (acceleration()) {
    case Acceleration::on_demand:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    case Acceleration::always:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    case Acceleration::never:
      break;
  }
  // Reached for "never", and also for a value outside the enumeration, so the fallback is to do
  // without acceleration.
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

}  // namespace

// Only stores its arguments. The widgets are made in init(), which can report a failure that a
// constructor could not return.
WindowImpl::WindowImpl(AppInner* app, WindowConfig config)
    : app_(app), config_(std::move(config)) {}

WindowImpl::~WindowImpl() {
  if (ucm_) {
    // Disconnected first, so that neither a late message nor the destroy below can call back into
    // an object that is going away. If the window was already destroyed, on_destroy has cleared
    // window_ and only this part runs.
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_object_unref(ucm_);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

base::Result<void> WindowImpl::init() {
  // The starting point for the first paint time logged in on_load_changed.
  created_us_ = g_get_monotonic_time();
  ucm_ = webkit_user_content_manager_new();
  install_page_scripts();
  // The part after "::" must equal the name registered below, or the signal would not fire for it.
  // Connecting before registering means that no message can arrive without a listener. If
  // registration fails, window_ and view_ are still null and the destructor releases only the
  // content manager.
  g_signal_connect(ucm_, "script-message-with-reply-received::__zz_ipc__",
                   G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "__zz_ipc__",
                                                                              nullptr))
    return base::err("cannot register the IPC message handler");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
  // The context and the content manager can be set only at construction, so they are passed as
  // properties here. The view keeps its own reference to the settings, so ours is dropped right
  // after.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->web_context,
                                   "user-content-manager", ucm_, "settings", settings, nullptr));
  g_object_unref(settings);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  // A window that cannot be resized shrinks to its child's natural size: pin the child.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.width, config_.height);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_keep_above(window_, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config_.skip_taskbar);
  // The container takes over the view's floating reference. From here on the view goes when the
  // window is destroyed, which is why on_destroy clears both pointers.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // All handlers are connected before the load starts, so the first navigation already passes the
  // policy check and gets its key like later ones.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  const std::string url = config_.external ? config_.url : App::page_url(config_.url);
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  // The page loads whether or not the window is shown; a window configured as hidden waits for
  // show().
  if (config_.visible) gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

void WindowImpl::install_page_scripts() {
  // The new key goes to next_key_, not page_key_: until the next document is committed, the one
  // still on screen goes on using its own.
  next_key_ = random_key();
  // The old scripts carry the old key, so they have to go before the new ones are added; otherwise
  // both sets would run in the next document.
  webkit_user_content_manager_remove_all_scripts(ucm_);
  if (!app_->ctx.page_api) return;
  // Our origin only: a page of another origin shown in this view gets neither the API nor a key.
  const std::string own = App::page_url("") + "*";
  const gchar* const allow[] = {own.c_str(), nullptr};
  for (std::size_t i = 0; i < app_->ctx.page_scripts.size(); ++i) {
    // A copy, so that the stored script keeps its markers for the next load's key.
    std::string src = app_->ctx.page_scripts[i];
    // The markers are filled only in the first script; the others go in as they are.
    if (i == 0) {
      src = replace_marker(std::move(src), "/*__ZZ_LABEL__*/''", config_.label);
      src = replace_marker(std::move(src), "/*__ZZ_KEY__*/''", next_key_);
    }
    // The scripts run before the page's own and in the top frame only, so embedded frames are not
    // given the key.
    WebKitUserScript* s =
        webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }
}

bool WindowImpl::navigation_allowed(const char* uri) const {
  if (!uri) return false;
  const std::string own = App::page_url("");
  std::string_view u = uri;
  // Page addresses of our own match by prefix, so any path under them may load. The outside
  // address below has to match in full, so a link to another page of the same site is refused.
  if (u.substr(0, own.size()) == own) return true;
  // A window made for an outside page may show that page, and nothing else.
  return config_.external && u == config_.url;
}

bool WindowImpl::page_is_local() const {
  // The address is null until a first load has begun, which counts as not local.
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string own = App::page_url("");
  return uri && std::string_view(uri).substr(0, own.size()) == own;
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  // prevent_close starts as false, so the window closes unless the listener sets it. Returning
  // TRUE stops GTK's default reaction to the event, which is to destroy the window.
  WindowEvent ev{WindowEventKind::CloseRequested};
  if (w->app_->window_event) {
    App app = w->app_->handle();
    w->app_->window_event(app, *w, ev);
  }
  return ev.prevent_close ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  // Cleared before the app is told, so that if this object is deleted from there, its destructor
  // does not destroy the window a second time. For the same reason w is not used after the call.
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_->on_window_destroyed(w);
}

gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  // Other decisions, such as those about responses, are left to WebKit's default handling by
  // returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request is refused even for one of our own addresses; only navigation within the
  // view can pass.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->navigation_allowed(uri))
    return FALSE;
  logger()->debug("navigation of {} to another origin refused", w->config_.label);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // The page never gets a second web view: an address the opener's grant admits goes to the
  // desktop instead, anything else is dropped.
  auto* w = static_cast<WindowImpl*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Besides the grant checked below, the request has to come from a local page and the opener
  // plugin has to be present. Returning null, here and at the end, tells WebKit that no new view
  // was made.
  if (!uri || !w->page_is_local() || !w->app_->find_plugin("opener")) return nullptr;
  // The caller is marked as our own page, which the test just above has established.
  const Caller caller{w->config_.label, w->config_.label, true, w->url()};
  auto admitted = check_command(w->app_->ctx.grants, "plugin:opener|open_url", caller);
  // Both have to agree: the command must be granted to this caller, and the grant's scopes must
  // admit this particular address.
  if (admitted && scope_admits(admitted->scopes, "url", uri)) {
    if (auto r = launch_default_for_uri(uri); !r) logger()->warn("{}", r.error());
  }
  return nullptr;
}

void WindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // The document this load makes gets a key no earlier document saw. The scripts reach the
    // web process before the document's first byte, which our scheme handler sends only after
    // this signal has been handled.
    w->install_page_scripts();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's listeners and key are gone with it; only a document of
    // our own files may use the new key.
    w->app_->listeners.drop_webview(w->config_.label);
    // For example, init() makes key A, the start of the first load replaces it with B, and the
    // commit makes B current. A reload then makes C, and after its commit a message that still
    // carries B is judged as an outside page's. For a page that is not local the key becomes
    // empty, which same_key never accepts.
    w->page_key_ = w->page_is_local() ? w->next_key_ : std::string();
  } else if (event == WEBKIT_LOAD_FINISHED && !w->painted_) {
    // Set once for the life of the window, so reloads do not log another first paint.
    w->painted_ = true;
    // Two animation frames after the load: the page's first render has reached the screen.
    std::weak_ptr<AppInner> weak = w->app_->self;
    // The callback can run after the window is gone, so it gets copies of the label and the start
    // time instead of the window object.
    struct Ctx {
      std::weak_ptr<AppInner> app;
      std::string label;
      gint64 created_us;
    };
    webkit_web_view_call_async_javascript_function(
        view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1,
        nullptr, "zz-shell", nullptr, nullptr,
        [](GObject* v, GAsyncResult* res, gpointer data) {
          // Takes ownership of the context allocated for this call, so it is freed whichever way
          // the callback ends.
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
          GError* e = nullptr;
          JSCValue* r =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &e);
          if (r) g_object_unref(r);
          if (e) g_error_free(e);
          // Logs only while the app still exists. The monotonic clock counts microseconds, hence
          // the division by 1000.
          if (c->app.lock())
            logger()->info("window {} first paint after {} ms", c->label,
                           (g_get_monotonic_time() - c->created_us) / 1000);
        },
        new Ctx{weak, w->config_.label, w->created_us_});
  }
}

namespace {

// The page's number for a call: decimal digits, as the core script sends them.
std::optional<std::uint64_t> call_number(const std::string& text) {
  // At most 15 digits keeps the number below 2^53, so a JavaScript number holds it exactly and the
  // sum below cannot overflow. Empty or longer text is treated as no number.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

gboolean WindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  Invoke call;
  // A message that is not an object leaves all of these false and is then rejected in answer()
  // like any other malformed one.
  bool has_cmd = false, has_args = false, has_bytes = false, has_key = false, has_call = false;
  std::string key, args, call_text;
  const bool is_object = jsc_value_is_object(message);
  if (is_object) {
    call.command = js_string_property(message, "cmd", &has_cmd);
    key = js_string_property(message, "key", &has_key);
    args = js_string_property(message, "args", &has_args);
    call_text = js_string_property(message, "call", &has_call);
    // Only whether the property is a string matters here; its text is dropped.
    js_string_property(message, "bytes", &has_bytes);
  }
  // The reply state is made before the message is judged, so that a rejection has somewhere to go.
  // An unusable call number becomes nullopt instead of failing the message.
  auto state =
      begin_reply(w->app_->self, w->view_, reply, message, has_cmd ? call.command : "(unnamed)",
                  key, has_call ? call_number(call_text) : std::nullopt);
  call.reply = Reply(state);
  w->answer(call, has_cmd && (has_args || has_bytes), has_args, key, has_key, args);
  // Answers from here on go to the document by a script call; the reply is WebKit's again.
  handler_returned(*state);
  // Tells WebKit that the message has been handled, including when it was rejected.
  return TRUE;
}

void WindowImpl::answer(Invoke& call, bool well_formed, bool has_args, const std::string& key,
                        bool has_key, const std::string& args) {
  // The checks run from cheap to costly: form, then size, then parsing. Each failure rejects the
  // reply and returns, so a bad message never reaches route().
  if (!well_formed) {
    call.reply.reject("Malformed IPC message");
    return;
  }
  if (args.size() > kMaxMessageBytes) {
    call.reply.reject("The arguments of " + call.command + " are too large");
    return;
  }
  if (has_args) {
    auto parsed = base::json::parse(args, base::json::Order::insertion);
    if (!parsed) {
      call.reply.reject("Malformed arguments of " + call.command + ": " + parsed.error());
      return;
    }
    // Valid JSON that is not an object, such as [1] or null, is replaced by an empty object, so a
    // command given arguments can rely on named fields.
    if (!parsed->is_object()) parsed = base::json::Value(base::json::Object());
    call.args = std::move(*parsed);
  }
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // The handler answers every frame of the view: only the key of the document now shown makes
  // a message our page's. Anything else is judged as an outside page's call.
  const bool ours = has_key && same_key(key, page_key_) && page_is_local();
  // The address is passed on for outside pages too; the flag before it says whether the call
  // counts as our page's own.
  call.caller = Caller{config_.label, config_.label, ours, uri ? uri : ""};
  WebKitWebView* view = view_;
  std::weak_ptr<AppInner> weak = app_->self;
  // Captures a weak reference to the app and not this window object, so a call kept for later does
  // not keep the app alive.
  call.open_channel = [weak, view](std::uint64_t id) {
    return make_channel(weak, view, static_cast<std::int64_t>(id));
  };
  app_->route(call);
}

base::Result<void> WindowImpl::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

base::Result<void> WindowImpl::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

base::Result<void> WindowImpl::set_focus() {
  // No input event is at hand here, so the current time is given in place of an event's timestamp.
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  return {};
}

base::Result<void> WindowImpl::center() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* mon = nullptr;
  // A window that has not been realized has no GdkWindow yet, so its monitor is unknown. The
  // primary monitor is tried next, then the first one listed.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_)))
    mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return base::err("no monitor to centre the window on");
  GdkRectangle g;
  gdk_monitor_get_geometry(mon, &g);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  // The monitor's own origin is added so that the window stays on that monitor: at x 1920 and 1920
  // wide, a window of 800 goes to 1920 + 560 = 2480. GTK uses the same logical units for all of
  // these, so no scaling is needed.
  gtk_window_move(window_, g.x + (g.width - w) / 2, g.y + (g.height - h) / 2);
  return {};
}

base::Result<void> WindowImpl::set_position(PhysicalPosition p) {
  const double s = scale_factor();
  // GTK places windows in logical pixels, so the physical position is divided by the scale. The
  // cast drops the fraction: 301 at scale 2 gives 150.
  gtk_window_move(window_, static_cast<int>(static_cast<double>(p.x) / s),
                  static_cast<int>(static_cast<double>(p.y) / s));
  return {};
}

base::Result<bool> WindowImpl::is_visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0;
}

base::Result<bool> WindowImpl::is_focused() const {
  return gtk_window_is_active(window_) != 0;
}

base::Result<PhysicalPosition> WindowImpl::outer_position() const {
  const double s = scale_factor();
  // The frame extents include the window manager's decorations but are used only while the window
  // is visible; otherwise GTK's own idea of the position is returned.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      gw && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return PhysicalPosition{static_cast<std::int64_t>(r.x * s), static_cast<std::int64_t>(r.y * s)};
  }
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return PhysicalPosition{static_cast<std::int64_t>(x * s), static_cast<std::int64_t>(y * s)};
}

base::Result<PhysicalPosition> WindowImpl::inner_position() const {
  const double s = scale_factor();
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
    int x = 0, y = 0;
    // The origin of the window's content on the screen, without the decorations that
    // outer_position counts.
    gdk_window_get_origin(gw, &x, &y);
    return PhysicalPosition{static_cast<std::int64_t>(x * s), static_cast<std::int64_t>(y * s)};
  }
  return outer_position();
}

base::Result<PhysicalSize> WindowImpl::outer_size() const {
  const double s = scale_factor();
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      gw && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return PhysicalSize{static_cast<std::int64_t>(r.width * s),
                        static_cast<std::int64_t>(r.height * s)};
  }
  // While the window is hidden there is no frame to measure, so the result leaves the decorations
  // out.
  return inner_size();
}

base::Result<PhysicalSize> WindowImpl::inner_size() const {
  const double s = scale_factor();
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  // The logical size times the scale: 800 by 600 at scale 2 is reported as 1600 by 1200.
  return PhysicalSize{static_cast<std::int64_t>(w * s), static_cast<std::int64_t>(h * s)};
}

double WindowImpl::scale_factor() const {
  // GTK gives a whole number here; it is widened to double for the conversions above.
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

std::string WindowImpl::title() const {
  const char* t = gtk_window_get_title(window_);
  return t ? t : "";
}

std::string WindowImpl::url() const {
  const char* u = webkit_web_view_get_uri(view_);
  // WebKit has no address before the first load, and a null pointer must not reach std::string.
  return u ? u : "";
}

base::Result<void> WindowImpl::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  // A display may have no seat, and a seat may have no pointer; both end in the error below.
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return base::err("no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The pointer's present screen position and button 1 stand in for the press that started the
  // drag, because no event is passed in.
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

}  // namespace shell::detail
