// The "resources" area: the page closes objects it holds by number.
#include "shell/plugins/core.h"
#include "shell/plugins/table.h"

namespace shell::detail {
namespace {

class ResourcesPlugin final : public TablePlugin {
 public:
  // The handler captures this before resources_ is bound. That holds because the base constructor
  // only stores the lambda; it runs later, when a command arrives.
  explicit ResourcesPlugin(Resources& resources)
      : TablePlugin({{"close", [this](App&, Invoke& c) { close(c); }}}), resources_(resources) {}
  std::string_view name() const override { return "resources"; }

 private:
  void close(Invoke& call) {
    auto rid = call.int_arg("rid");
    if (!rid) return call.reply.reject(rid.error());
    // Erasing the entry gives up the table's hold on the object. A second close of the same number
    // finds nothing and is rejected. A negative rid such as -1 wraps to 18446744073709551615 for
    // the lookup, while the message prints it as the page sent it.
    if (resources_.by_id.erase(static_cast<std::uint64_t>(*rid)) == 0)
      return call.reply.reject("resource id " + std::to_string(*rid) + " is invalid");
    call.reply.resolve(nullptr);
  }

  Resources& resources_;
};

}  // namespace

std::unique_ptr<Plugin> make_resources_plugin(Resources& resources) {
  return std::make_unique<ResourcesPlugin>(resources);
}

}  // namespace shell::detail
