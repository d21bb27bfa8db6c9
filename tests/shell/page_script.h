#pragma once
// Scripts run in a real WebKit view's page from a test, on the default main context:
//
//   auto v = page_value(view, "return document.title;");          // waits, spinning the loop
//   auto v = page_value(view, "return a + b;", {{"a", "1"}, {"b", "2"}});  // "12"
//   run_page_script(view, body, {}, [](ScriptAnswer a) { ... });   // without waiting
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace zz::testing {

// Spins the default main context until done() holds or timeout_ms have passed; whether it held.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 30000);

// Named string parameters of a script.
using ScriptArgs = std::vector<std::pair<std::string, std::string>>;

// A script's outcome: ok with the JSON text of what it returned (null for nothing), or the
// page's error message.
struct ScriptAnswer {
  bool ok = false;
  std::string text;
};

// Runs `body` as the body of an async function in the view's page, `args` its parameters;
// `done` is called on the main context once the page answers (also after the caller stopped
// waiting: it owns what it captures).
void run_page_script(WebKitWebView* view, const std::string& body, const ScriptArgs& args,
                     std::function<void(ScriptAnswer)> done);

// The answer, waited for up to timeout_ms; none when the page did not answer in time.
std::optional<ScriptAnswer> page_script(WebKitWebView* view, const std::string& body,
                                        const ScriptArgs& args = {}, int timeout_ms = 60000);

// What the function returned, as a value; for a failed script the text "script failed: " and
// the error, for an answer that is not JSON the text "not JSON: " and the answer. None when the
// page did not answer in time.
std::optional<base::json::Value> page_value(WebKitWebView* view, const std::string& body,
                                            const ScriptArgs& args = {}, int timeout_ms = 60000);

// A command through the page's bridge, window.__ZZ_INTERNALS__.invoke, with JSON arguments:
// its value when it resolved, otherwise what it threw (as text, and that value's type). A page
// that does not answer in time gives ok false and the error "no answer from the page".
struct InvokeOutcome {
  bool ok = false;
  base::json::Value value;
  std::string error;
  std::string error_type;
};
InvokeOutcome invoke_in_page(WebKitWebView* view, const std::string& cmd,
                             const std::string& args_json = "{}", int timeout_ms = 60000);

}  // namespace zz::testing
