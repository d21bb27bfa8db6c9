// The "event" area: the page listens to, stops listening to and emits named events.
#include "base/json/value.h"
#include "shell/plugins/core.h"
#include "shell/plugins/table.h"

namespace shell::detail {
namespace {

using base::json::Value;

constexpr const char* kBadName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Accepts ASCII letters and digits by explicit ranges, so the locale has no say and bytes of UTF-8
// sequences are refused. An empty name is refused too.
bool valid_event_name(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Keeps no listeners itself: listen and unlisten change the shared table, while emit hands the
// event to the App.
class EventPlugin final : public TablePlugin {
 public:
  // The base class is built before listeners_ is bound. That works because the lambdas capture
  // only this and read the member when a command runs.
  explicit EventPlugin(Listeners& listeners)
      : TablePlugin({
            {"listen", [this](App&, Invoke& c) { listen(c); }},
            {"unlisten", [this](App&, Invoke& c) { unlisten(c); }},
            {"emit", [](App& a, Invoke& c) { emit(a, c, false); }},
            {"emit_to", [](App& a, Invoke& c) { emit(a, c, true); }},
        }),
        listeners_(listeners) {}
  std::string_view name() const override { return "event"; }

 private:
  void listen(Invoke& call) {
    auto event = call.string_arg("event");
    if (!event) return call.reply.reject(event.error());
    if (!valid_event_name(*event)) return call.reply.reject(kBadName);
    auto handler = call.int_arg("handler");
    if (!handler) return call.reply.reject(handler.error());
    // The listener is tied to the calling web view, not to one the page names. The page gets the
    // new id, which it must pass back as eventId to unlisten.
    call.reply.resolve(listeners_.add(*event, call.caller.webview, *handler));
  }

  void unlisten(Invoke& call) {
    auto event = call.string_arg("event");
    if (!event) return call.reply.reject(event.error());
    auto id = call.int_arg("eventId");
    if (!id) return call.reply.reject(id.error());
    // Id, event and web view must all match, so a page can't remove another web view's listener by
    // guessing its id. When nothing matches, the call still resolves.
    std::erase_if(listeners_.all, [&](const Listener& l) {
      return l.id == static_cast<std::uint64_t>(*id) && l.event == *event &&
             l.webview == call.caller.webview;
    });
    call.reply.resolve(nullptr);
  }

  // Serves both commands: emit leaves the target empty, emit_to requires one.
  static void emit(App& app, Invoke& call, bool to_target) {
    auto event = call.string_arg("event");
    if (!event) return call.reply.reject(event.error());
    if (!valid_event_name(*event)) return call.reply.reject(kBadName);
    // A call that carried raw bytes has no args object, so its payload counts as absent and goes
    // out as a default Value.
    const Value* payload = call.args ? call.args->find("payload") : nullptr;
    std::string target;
    if (to_target) {
      auto t = call.value_arg("target");
      if (!t) return call.reply.reject(t.error());
      // The target may be plain text or an object with a text label: "main" and {"label": "main"}
      // give the same target.
      if (const auto* s = (*t)->if_string())
        target = *s;
      else if (const Value* l = (*t)->find("label"); l && l->if_string())
        target = *l->if_string();
      else
        return call.reply.reject(call.arg_error("target", "expected a label"));
    }
    app.emit_to(target, *event, payload ? *payload : Value());
    call.reply.resolve(nullptr);
  }

  Listeners& listeners_;
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin(Listeners& listeners) {
  return std::make_unique<EventPlugin>(listeners);
}

}  // namespace shell::detail
