// The "app" area: the application's names and versions.
#include "shell/plugins/core.h"
#include "shell/plugins/table.h"

namespace shell::detail {
namespace {

constexpr const char* kShellVersion = "1.0.0";

class AppPlugin final : public TablePlugin {
 public:
  AppPlugin()
      : TablePlugin({
            {"version", [](App& a, Invoke& c) { c.reply.resolve(a.context().version); }},
            {"name", [](App& a, Invoke& c) { c.reply.resolve(a.context().product_name); }},
            {"identifier", [](App& a, Invoke& c) { c.reply.resolve(a.context().identifier); }},
            {"shell_version", [](App&, Invoke& c) { c.reply.resolve(kShellVersion); }},
            // Run from the build tree: no package type is recorded.
            {"bundle_type", resolve_null},
            // App-level events (a platform back button) never happen on this desktop.
            {"register_listener", resolve_null},
            {"remove_listener", resolve_null},
        }) {}
  std::string_view name() const override { return "app"; }

 private:
  static void resolve_null(App&, Invoke& c) { c.reply.resolve(nullptr); }
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin() {
  return std::make_unique<AppPlugin>();
}

}  // namespace shell::detail
