#pragma once
// The shell's own command areas: app, event, window, webview, path, resources, and image, menu
// and tray, which this shell does not offer. Each lives in its own file.
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/listeners.h"
#include "shell/resources.h"

namespace shell::detail {

std::unique_ptr<Plugin> make_app_plugin();
std::unique_ptr<Plugin> make_event_plugin(Listeners& listeners);
std::unique_ptr<Plugin> make_window_plugin();
std::unique_ptr<Plugin> make_webview_plugin();
std::unique_ptr<Plugin> make_path_plugin();
std::unique_ptr<Plugin> make_resources_plugin(Resources& resources);
// Rejects every command of its area as not supported.
std::unique_ptr<Plugin> make_unsupported_plugin(std::string name);

// The core areas in the order they are looked up.
std::vector<std::unique_ptr<Plugin>> core_plugins(Listeners& listeners, Resources& resources);

}  // namespace shell::detail
