/*
 * Shows notifications by an asynchronous Notify call on the session bus. The options are checked
 * and copied into typed bus arguments first. The reply handle then travels with the pending call
 * in a heap object, and the completion callback settles it, so the page hears back only once the
 * service has answered or failed. The permission commands are answered at once.
 */
#include "shell/plugins/notification.h"

#include <gio/gio.h>

namespace shell {
namespace {

using base::json::Value;

// Carries the reply across the asynchronous call; on_notified takes ownership and frees it.
struct NotifyCall {
  Reply reply;
};

// Runs once per call, on success, error or timeout, so the unique_ptr frees the data on each path.
// The notification id in the answer is dropped.
void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* e = nullptr;
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
  if (out) {
    g_variant_unref(out);
    call->reply.resolve(nullptr);
    return;
  }
  std::string msg = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  call->reply.reject("the notification could not be shown: " + msg);
}

// The text of options[key], or "" when absent; false when it is there but not a text.
bool text_option(const Value* options, const char* key, std::string& out) {
  // Absent and null both leave out untouched, so the caller's empty string stands.
  const Value* v = options ? options->find(key) : nullptr;
  if (!v || v->is_null()) return true;
  if (!v->if_string()) return false;
  // The bus takes only valid UTF-8.
  char* valid = g_utf8_make_valid(v->if_string()->c_str(), -1);
  out = valid;
  g_free(valid);
  return true;
}

void notify(App& app, Invoke& call) {
  auto options = call.value_arg("options");
  if (!options) return call.reply.reject(options.error());
  const Value* o = *options;
  if (!o->is_object()) return call.reply.reject(call.arg_error("options", "expected an object"));
  std::string title, body, icon;
  if (!text_option(o, "title", title))
    return call.reply.reject(call.arg_error("options", "`title` is not a string"));
  if (!text_option(o, "body", body))
    return call.reply.reject(call.arg_error("options", "`body` is not a string"));
  if (!text_option(o, "icon", icon))
    return call.reply.reject(call.arg_error("options", "`icon` is not a string"));
  GError* e = nullptr;
  // Returns a reference of our own to the shared session connection, which must be dropped after
  // use. A failure here is reported directly, as no callback will come.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    std::string msg = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    return call.reply.reject("the notification could not be shown: " + msg);
  }
  // Both builders stay empty, for no actions and no hints, but the signature needs them.
  // g_variant_new consumes them, so they need no clearing.
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string& app_name = app.context().product_name;
  // The values go to the bus as typed arguments, never as text of a command.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(),
                                 title.c_str(), body.c_str(), &actions, &hints, -1);
  // Takes over the floating args. The "(u)" makes an answer of another type an error, and the call
  // gives up after 10000 ms.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_notified,
                         new NotifyCall{call.reply});
  // The pending call holds its own reference to the connection, so ours can go now.
  g_object_unref(bus);
}

}  // namespace

// Returns true for an unknown command as well, because that call has already been rejected here.
bool NotificationPlugin::handle(App& app, std::string_view command, Invoke& call) {
  if (command == "is_permission_granted") {
    // The desktop asks no permission of applications for notifications.
    call.reply.resolve(true);
  } else if (command == "request_permission") {
    call.reply.resolve("granted");
  } else if (command == "notify") {
    notify(app, call);
  } else {
    call.reply.reject("plugin:notification|" + std::string(command) +
                      " is not supported by this shell");
  }
  return true;
}

}  // namespace shell
