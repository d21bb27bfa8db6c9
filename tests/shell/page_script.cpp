/*
 * Runs JavaScript in a WebKit page and hands the result back in layers. The script is wrapped so
 * that its return value travels as JSON text, a one-shot callback receives that text or an error
 * message, and the waiting forms turn the main loop until it arrives. Above them the text is
 * parsed to a value, and a bridge command's reply is unpacked into an outcome.
 */
#include "tests/shell/page_script.h"

#include <memory>

#include "base/json/json.h"

namespace zz::testing {

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
  // GLib's monotonic clock counts microseconds. Widening before the multiplication matters:
  // 2147484 ms times 1000 no longer fits in 32 bits.
  const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  // The condition is tested before the clock, so a timeout of 0 still gives it one chance.
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

void run_page_script(WebKitWebView* view, const std::string& body, const ScriptArgs& args,
                     std::function<void(ScriptAnswer)> done) {
  GVariant* params = nullptr;
  if (!args.empty()) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : args)
      g_variant_builder_add(&b, "{sv}", k.c_str(), g_variant_new_string(v.c_str()));
    params = g_variant_builder_end(&b);
  }
  const std::string src = "return JSON.stringify(await (async () => {" + body + "})() ?? null);";
  // The C callback can carry only a pointer, so the function moves to the heap. The unique_ptr in
  // the callback takes it back and frees it after the one call.
  auto* callback = new std::function<void(ScriptAnswer)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, src.c_str(), -1, params, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(ScriptAnswer)>> cb(
            static_cast<std::function<void(ScriptAnswer)>*>(data));
        GError* e = nullptr;
        JSCValue* r =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &e);
        ScriptAnswer a;
        if (r) {
          char* s = jsc_value_to_string(r);
          a.ok = true;
          a.text = s ? s : "null";
          g_free(s);
          g_object_unref(r);
        } else {
          a.text = e ? e->message : "script failed";
          if (e) g_error_free(e);
        }
        (*cb)(std::move(a));
      },
      callback);
}

std::optional<ScriptAnswer> page_script(WebKitWebView* view, const std::string& body,
                                        const ScriptArgs& args, int timeout_ms) {
  // Shared with the callback, which may come after this function has given up.
  auto out = std::make_shared<std::optional<ScriptAnswer>>();
  run_page_script(view, body, args, [out](ScriptAnswer a) { *out = std::move(a); });
  if (!spin_until([&] { return out->has_value(); }, timeout_ms)) return std::nullopt;
  return std::move(*out);
}

std::optional<base::json::Value> page_value(WebKitWebView* view, const std::string& body,
                                            const ScriptArgs& args, int timeout_ms) {
  auto a = page_script(view, body, args, timeout_ms);
  if (!a) return std::nullopt;
  // Failure becomes a string value, which leaves nullopt to mean a timeout and nothing else.
  if (!a->ok) return base::json::Value("script failed: " + a->text);
  auto v = base::json::parse(a->text, base::json::Order::insertion);
  if (!v) return base::json::Value("not JSON: " + a->text);
  return std::move(*v);
}

InvokeOutcome invoke_in_page(WebKitWebView* view, const std::string& cmd,
                             const std::string& args_json, int timeout_ms) {
  // The command and its arguments go in as script parameters, so quotes in them cannot break the
  // source. JSON.parse sits inside the try, so malformed arguments come back as a caught error.
  // Undefined becomes null because stringify would drop the key `v`.
  auto r = page_value(view,
                      "try { const v = await window.__ZZ_INTERNALS__.invoke(cmd, JSON.parse(a));"
                      " return {ok: true, v: v === undefined ? null : v}; }"
                      " catch (e) { return {ok: false, e: String(e), t: typeof e}; }",
                      {{"cmd", cmd}, {"a", args_json}}, timeout_ms);
  InvokeOutcome o;
  if (!r) {
    o.error = "no answer from the page";
    return o;
  }
  if (const auto* ok = r->find("ok"); ok && ok->if_bool()) o.ok = *ok->if_bool();
  if (const auto* v = r->find("v")) o.value = *v;
  if (const auto* e = r->find("e"); e && e->if_string()) o.error = *e->if_string();
  if (const auto* t = r->find("t"); t && t->if_string()) o.error_type = *t->if_string();
  return o;
}

}  // namespace zz::testing
