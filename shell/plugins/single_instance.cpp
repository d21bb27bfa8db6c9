/*
 * Registers a GApplication under an id derived from the program's identifier and lets the session
 * bus decide which process is first. The first process keeps running, and later command lines
 * reach its handler through the "command-line" signal. A later process sends its arguments during
 * build and exits there, so nothing after build runs in it. Before a restart the bus name is
 * released, so that the successor can become the first.
 */
#include "shell/plugins/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include "base/log/log.h"

namespace shell {
namespace {

struct Forward {
  SecondInstanceHandler* handler;
  App* app;
};

// Runs in the first process, once for each command line that reaches it. The arguments are copied
// into strings so the C array can be freed before the handler runs. An empty handler is skipped,
// and an unknown working directory is passed as an empty string.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* f = static_cast<Forward*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (*f->handler) (*f->handler)(*f->app, args, cwd ? cwd : "");
  return 0;
}

}  // namespace

SingleInstancePlugin::~SingleInstancePlugin() {
  if (gapp_) g_object_unref(gapp_);
}

base::Result<void> SingleInstancePlugin::build(App& app) {
  app_ = app;
  const std::string id = app.context().identifier + ".SingleInstance";
  if (!g_application_id_is_valid(id.c_str())) return base::err("invalid application id " + id);
  gapp_ = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // Points into this plugin's own members, so the plugin must stay at its address while the signal
  // is connected. The closure owns the struct, and the destroy callback below frees it when the
  // signal goes.
  auto* fwd = new Forward{&handler_, &app_};
  g_signal_connect_data(
      gapp_, "command-line", G_CALLBACK(on_command_line), fwd,
      [](gpointer d, GClosure*) { delete static_cast<Forward*>(d); }, GConnectFlags(0));
  GError* e = nullptr;
  if (!g_application_register(gapp_, nullptr, &e)) {
    // Without a session bus every launch runs on its own.
    base::log::get("shell")->warn("single instance not available: {}", e ? e->message : "?");
    if (e) g_error_free(e);
    return {};
  }
  if (g_application_get_is_remote(gapp_)) {
    // The pointers refer to the strings in args, which therefore has to outlive the run call. The
    // closing null is the usual end of an argv and is not counted in the size.
    std::vector<char*> argv;
    std::vector<std::string> args = app.args();
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_application_run(gapp_, static_cast<int>(args.size()), argv.data());
    // _exit skips destructors, exit handlers and the flushing of stdio, so buffered output is
    // written out first.
    fflush(nullptr);
    _exit(0);
  }
  return {};
}

void SingleInstancePlugin::before_restart(App&) {
  if (!gapp_) return;
  if (GDBusConnection* c = g_application_get_dbus_connection(gapp_)) {
    const std::string id = app_.context().identifier + ".SingleInstance";
    // Waits up to 2000 ms for the bus to answer, so the name is normally free before the restart
    // goes on. A failure is ignored and does not hold the restart back.
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
}

}  // namespace shell
