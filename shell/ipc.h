#pragma once
// One IPC call from a page: the command, its arguments, who called, and the reply handle.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "shell/acl.h"

namespace shell {

namespace detail {
struct ReplyState;
struct ChannelState;
}  // namespace detail

// Settles its call exactly once, from any thread: the answer goes to the page on the main
// thread. A reply dropped unsettled rejects its call.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<detail::ReplyState> st) : st_(std::move(st)) {}

  void resolve(const base::json::Value& value) const;
  void resolve_json(std::string compact_json) const;  // already written JSON text
  void reject(std::string message) const;
  bool settled() const;

 private:
  std::shared_ptr<detail::ReplyState> st_;
};

// A stream of messages to a page callback (the updater's progress), ordered by index.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelState> st) : st_(std::move(st)) {}
  void send(const base::json::Value& message) const;
  bool valid() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState> st_;
};

class Invoke {
 public:
  std::string command;
  // The arguments object; none when the call carried raw bytes instead.
  std::optional<base::json::Value> args;
  Caller caller;
  Reply reply;
  // The scopes of the grants that admitted this call (plugin commands).
  std::vector<const Scope*> scopes;
  std::function<Channel(std::uint64_t callback)> open_channel;  // set by the bridge

  // Argument reading: the key's value as a text. Failures give the full argument error text
  // "invalid args `{key}` for command `{cmd}`: {reason}".
  base::Result<std::string> string_arg(std::string_view key) const;
  // Absent or null gives none.
  base::Result<std::optional<std::string>> optional_string_arg(std::string_view key) const;
  base::Result<std::int64_t> int_arg(std::string_view key) const;
  base::Result<std::optional<std::int64_t>> optional_int_arg(std::string_view key) const;
  base::Result<bool> bool_arg(std::string_view key) const;
  // The raw value, or an argument error when absent (null counts as present).
  base::Result<const base::json::Value*> value_arg(std::string_view key) const;
  // A "__CHANNEL__:<id>" argument.
  base::Result<Channel> channel_arg(std::string_view key) const;

  std::string arg_error(std::string_view key, std::string_view reason) const;
};

}  // namespace shell
