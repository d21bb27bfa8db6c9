#pragma once
// The IPC bridge's handles: the reply to one script message and a channel to a page callback.
#include <cstdint>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/ipc.h"

namespace shell::detail {

struct AppInner;

// Takes a reference on the message's reply until it is settled, and one on the JavaScript
// context the message came in: the answer is made there, so the UI process runs no engine of
// its own for it.
Reply make_reply(std::weak_ptr<AppInner> app, WebKitScriptMessageReply* reply, JSCValue* message,
                 std::string command);
Channel make_channel(std::weak_ptr<AppInner> app, WebKitWebView* view, std::int64_t callback);

}  // namespace shell::detail
