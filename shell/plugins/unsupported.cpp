// Native menus, tray icons and images made by the page: this shell does not offer them, and
// says so for every command of those areas.
#include "shell/plugins/core.h"

namespace shell::detail {
namespace {

class UnsupportedPlugin final : public Plugin {
 public:
  explicit UnsupportedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(App&, std::string_view cmd, Invoke& call) override {
    call.reply.reject("plugin:" + name_ + "|" + std::string(cmd) +
                      " is not supported by this shell");
    return true;
  }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> make_unsupported_plugin(std::string name) {
  return std::make_unique<UnsupportedPlugin>(std::move(name));
}

}  // namespace shell::detail
