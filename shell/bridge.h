#pragma once
// The IPC bridge's handles: the reply to one script message and a channel to a page callback.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/ipc.h"

namespace shell::detail {

struct AppInner;

struct ReplyState;

// The answer to one script message. While the handler runs (until handler_returned), an
// answer made on its thread goes back as the message's own reply; any later one goes to the
// calling document (its view and key) as the page's call number `call`. No reference to the
// reply or to a JavaScript context is kept past the handler.
std::shared_ptr<ReplyState> begin_reply(std::weak_ptr<AppInner> app, WebKitWebView* view,
                                        WebKitScriptMessageReply* reply, JSCValue* message,
                                        std::string command, std::string key,
                                        std::optional<std::uint64_t> call);
void handler_returned(ReplyState& st);
Channel make_channel(std::weak_ptr<AppInner> app, WebKitWebView* view, std::int64_t callback);

}  // namespace shell::detail
