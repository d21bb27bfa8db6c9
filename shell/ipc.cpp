#include "shell/ipc.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <thread>

#include "base/json/record.h"
#include "base/log/log.h"
#include "shell/app_inner.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/window_impl.h"

namespace shell {
namespace detail {

// WebKit reads a reply's value in the JavaScript context it is using at that moment, and
// drops that context (and makes a new one later) once no message has come for ten seconds. A
// value made earlier in the message's own context then belongs to another engine: WebKit
// interns its text in the new engine's tables, the old engine frees it, and a later intern
// reads freed memory (a crash in JavaScriptCore's string hashing some seconds later). So a
// value is made only while the message's handler runs, when the two contexts are one; an
// answer that comes later reaches the calling document through a script call with plain
// arguments, which WebKit converts itself.
struct ReplyState {
  std::weak_ptr<AppInner> app;
  // Borrowed from the handler, and only while it runs (in_handler, on handler_thread).
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> in_handler{false};
  std::thread::id handler_thread;
  // Where a later answer goes: the view (checked against the live windows), the calling
  // document's key and the page's number for the call.
  WebKitWebView* view = nullptr;
  std::string key;
  std::optional<std::uint64_t> call;
  std::string command;
  std::atomic<bool> settled{false};

  void settle(std::string envelope) {
    if (settled.exchange(true)) return;
    if (in_handler.load() && std::this_thread::get_id() == handler_thread) {
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return;
    }
    if (!call) {
      base::log::get("shell")->debug("the answer to {} has no call to go to", command);
      return;
    }
    post_main([weak = app, view = view, key = key, call = *call, envelope = std::move(envelope)] {
      auto inner = weak.lock();
      if (!inner) return;
      WindowImpl* w = inner->window_of(view);
      // The calling document is gone (closed, reloaded, navigated): its call went with it.
      if (!w || !w->web_view() || key.empty() || w->page_key() != key) return;
      inner->deliver_reply(view, call, key, envelope);
    });
  }

  ~ReplyState() {
    if (!settled.load()) settle(reject_envelope("Command " + command + " ended without a reply"));
  }

  static std::string reject_envelope(const std::string& message) {
    std::string out = "{\"ok\":false,\"error\":";
    base::json::append_quoted(out, message);
    return out + "}";
  }
};

struct ChannelState {
  std::weak_ptr<AppInner> app;
  WebKitWebView* view = nullptr;  // weak pointer; checked against the live windows
  std::int64_t callback = 0;
  std::atomic<std::uint64_t> next_index{0};
};

std::shared_ptr<ReplyState> begin_reply(std::weak_ptr<AppInner> app, WebKitWebView* view,
                                        WebKitScriptMessageReply* reply, JSCValue* message,
                                        std::string command, std::string key,
                                        std::optional<std::uint64_t> call) {
  auto st = std::make_shared<ReplyState>();
  st->app = std::move(app);
  st->reply = reply;
  st->context = jsc_value_get_context(message);
  st->handler_thread = std::this_thread::get_id();
  st->in_handler = true;
  st->view = view;
  st->key = std::move(key);
  st->call = call;
  st->command = std::move(command);
  return st;
}

void handler_returned(ReplyState& st) {
  st.in_handler = false;
  st.reply = nullptr;
  st.context = nullptr;
}

Channel make_channel(std::weak_ptr<AppInner> app, WebKitWebView* view, std::int64_t callback) {
  auto cs = std::make_shared<ChannelState>();
  cs->app = std::move(app);
  cs->view = view;
  cs->callback = callback;
  return Channel(std::move(cs));
}

}  // namespace detail

void Reply::resolve(const base::json::Value& value) const {
  resolve_json(base::json::write(value));
}

void Reply::resolve_json(std::string compact_json) const {
  if (st_) st_->settle("{\"ok\":true,\"value\":" + compact_json + "}");
}

void Reply::reject(std::string message) const {
  if (st_) st_->settle(detail::ReplyState::reject_envelope(message));
}

bool Reply::settled() const {
  return !st_ || st_->settled.load();
}

void Channel::send(const base::json::Value& message) const {
  if (!st_) return;
  std::uint64_t index = st_->next_index.fetch_add(1);
  std::string json =
      "{\"index\":" + std::to_string(index) + ",\"message\":" + base::json::write(message) + "}";
  auto st = st_;
  detail::post_main([st, json = std::move(json)] {
    auto inner = st->app.lock();
    if (!inner || !inner->window_of(st->view)) return;
    inner->deliver_callback(st->view, st->callback, json);
  });
}

std::string Invoke::arg_error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command +
         "`: " + std::string(reason);
}

base::Result<const base::json::Value*> Invoke::value_arg(std::string_view key) const {
  if (!args) {
    return base::err(arg_error(key, "command " + command + " expected a value for key " +
                                        std::string(key) +
                                        " but the IPC call used a bytes payload"));
  }
  const base::json::Value* v = args->find(key);
  if (!v) {
    return base::err(
        arg_error(key, "command " + command + " missing required key " + std::string(key)));
  }
  return v;
}

base::Result<std::string> Invoke::string_arg(std::string_view key) const {
  auto v = value_arg(key);
  if (!v) return std::move(v).take_error();
  if (const std::string* s = (*v)->if_string()) return *s;
  return base::err(
      arg_error(key, "invalid type: " + base::json::describe(**v) + ", expected a string"));
}

base::Result<std::optional<std::string>> Invoke::optional_string_arg(std::string_view key) const {
  if (args) {
    const base::json::Value* v = args->find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
  }
  auto s = string_arg(key);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(*s));
}

base::Result<std::int64_t> Invoke::int_arg(std::string_view key) const {
  auto v = value_arg(key);
  if (!v) return std::move(v).take_error();
  if (const auto* u = (*v)->if_u64()) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return base::err(
        arg_error(key, "invalid value: " + base::json::describe(**v) + ", expected i64"));
  }
  if (const auto* i = (*v)->if_i64()) return *i;
  return base::err(arg_error(key, "invalid type: " + base::json::describe(**v) + ", expected i64"));
}

base::Result<std::optional<std::int64_t>> Invoke::optional_int_arg(std::string_view key) const {
  if (args) {
    const base::json::Value* v = args->find(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>();
  }
  auto i = int_arg(key);
  if (!i) return std::move(i).take_error();
  return std::optional<std::int64_t>(*i);
}

base::Result<bool> Invoke::bool_arg(std::string_view key) const {
  auto v = value_arg(key);
  if (!v) return std::move(v).take_error();
  if (const bool* b = (*v)->if_bool()) return *b;
  return base::err(
      arg_error(key, "invalid type: " + base::json::describe(**v) + ", expected a boolean"));
}

base::Result<Channel> Invoke::channel_arg(std::string_view key) const {
  auto s = string_arg(key);
  if (!s) return std::move(s).take_error();
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  std::string_view text = *s;
  if (text.substr(0, kPrefix.size()) != kPrefix || !open_channel)
    return base::err(arg_error(key, "invalid channel value `" + *s + "`"));
  text.remove_prefix(kPrefix.size());
  std::uint64_t id = 0;
  if (text.empty() || text.size() > 15)
    return base::err(arg_error(key, "invalid channel value `" + *s + "`"));
  for (char c : text) {
    if (c < '0' || c > '9') return base::err(arg_error(key, "invalid channel value `" + *s + "`"));
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return open_channel(id);
}

}  // namespace shell
