// The floor the node's start is compared with: a bare GTK window with one web view that loads
// a small page and reports its first paint the same way the shell does (two animation frames
// after the load). Prints "first paint after N ms" on standard error.
//
//   bench_startup_baseline [never|on-demand|always]
//
// Without an argument the web view keeps WebKit's own compositing policy: that is the bare
// window the node is compared with. An argument sets the policy, to show what it alone costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

gint64 g_start = 0;

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1,
      nullptr, "bench", nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer) {
        JSCValue* r =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        if (r) g_object_unref(r);
        std::fprintf(stderr, "first paint after %lld ms\n",
                     static_cast<long long>((g_get_monotonic_time() - g_start) / 1000));
        std::fflush(stderr);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_start = g_get_monotonic_time();
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 360, 520);
  GtkWidget* view = webkit_web_view_new();
  if (argc > 1) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    const char* want = argv[1];
    if (std::strcmp(want, "never") == 0) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    } else if (std::strcmp(want, "on-demand") == 0) {
      webkit_settings_set_hardware_acceleration_policy(
          settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    } else if (std::strcmp(want, "always") == 0) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    } else {
      std::fprintf(stderr, "unknown policy %s (never, on-demand, always)\n", want);
      return 2;
    }
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><body style='background:#059669'><h1>baseline</h1></body>", "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
}
