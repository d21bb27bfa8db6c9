/*
 * Builds the core plugins in lookup order. The event plugin keeps a reference to the listeners, so
 * that table must outlive the returned list.
 */
#include "shell/plugins/core.h"

namespace shell::detail {

std::vector<std::unique_ptr<Plugin>> core_plugins(Listeners& listeners, Resources& resources) {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(make_app_plugin());
  out.push_back(make_event_plugin(listeners));
  out.push_back(make_window_plugin());
  out.push_back(make_webview_plugin());
  out.push_back(make_path_plugin());
  out.push_back(make_resources_plugin(resources));
  for (const char* n : {"image", "menu", "tray"}) out.push_back(make_unsupported_plugin(n));
  return out;
}

}  // namespace shell::detail
