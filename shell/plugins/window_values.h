#pragma once
// The JSON shapes of positions, sizes and monitors, and the window a command is about: what the
// window and webview areas share.
#include "base/json/value.h"
#include "shell/app.h"
#include "shell/plugins/table.h"

namespace shell::detail {

base::json::Value position_value(PhysicalPosition p);
base::json::Value size_value(PhysicalSize s);
base::json::Value monitor_value(const Monitor& m);

// Resolves the reply with the value, or rejects it with the error.
template <class T>
void reply_with(Invoke& call, const base::Result<T>& r, base::json::Value (*conv)(T)) {
  if (!r)
    call.reply.reject(r.error());
  else
    call.reply.resolve(conv(*r));
}

// The window a command names by its `label` argument, else the caller's own. When there is no
// such window the call is rejected and the result is null.
Window* target_window(App& app, Invoke& call);

// A handler for a command about one window: the target is found first.
TablePlugin::Handler on_window(void (*fn)(Window& w, Invoke& call));

}  // namespace shell::detail
