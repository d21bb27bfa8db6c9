#pragma once
// The shell's own command areas: app, event, window, webview, path, resources, image, menu, tray.
#include "shell/inner.h"

namespace shell::detail {
void add_core_plugins(AppInner& inner);
}
