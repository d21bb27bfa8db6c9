// The "webview" area: each window holds one web view that fills it.
#include <webkit2/webkit2.h>

#include "shell/plugins/core.h"
#include "shell/plugins/table.h"
#include "shell/plugins/window_values.h"

namespace shell::detail {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

class WebviewPlugin final : public TablePlugin {
 public:
  WebviewPlugin()
      : TablePlugin({
            {"get_all_webviews",
             [](App& app, Invoke& c) {
               // A window has just one web view, so the window's label serves as the label of
               // both.
               Array out;
               for (Window* w : app.windows()) {
                 Object o;
                 o.set("windowLabel", w->label());
                 o.set("label", w->label());
                 out.emplace_back(std::move(o));
               }
               c.reply.resolve(Value(std::move(out)));
             }},
            {"webview_position", on_window([](Window&, Invoke& c) {
               // The web view fills its window, so its position inside it is constant and the
               // window is not asked.
               c.reply.resolve(position_value({0, 0}));
             })},
            {"webview_size", on_window([](Window& w, Invoke& c) {
               // For the same reason the view's size is the window's inner size, the same value
               // that the window area's "inner_size" reports.
               reply_with<PhysicalSize>(c, w.inner_size(), size_value);
             })},
            {"internal_toggle_devtools", on_window([](Window& w, Invoke& c) {
               // The inspector exists only where developer extras are on, which release pages
               // never have.
               WebKitSettings* s = webkit_web_view_get_settings(w.web_view());
               // With the extras off nothing opens, yet the call still resolves with null, so the
               // page cannot tell the two cases apart.
               if (webkit_settings_get_enable_developer_extras(s))
                 webkit_web_inspector_show(webkit_web_view_get_inspector(w.web_view()));
               c.reply.resolve(nullptr);
             })},
        }) {}
  std::string_view name() const override { return "webview"; }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_plugin() {
  return std::make_unique<WebviewPlugin>();
}

}  // namespace shell::detail
