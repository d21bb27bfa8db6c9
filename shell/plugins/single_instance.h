#pragma once
// One running instance per user: the first owns a unique name on the session bus; a later
// launch hands its arguments and working directory to it and ends with status 0 while the shell
// is being built, before it has any window or tray.
#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"

typedef struct _GApplication GApplication;

namespace shell {

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  base::Result<void> build(App& app) override;
  bool handle(App&, std::string_view, Invoke&) override { return false; }
  // The name is given up first, or the new process would hand over to us and end.
  void before_restart(App&) override;

 private:
  SecondInstanceHandler handler_;
  GApplication* gapp_ = nullptr;
  App app_;
};

}  // namespace shell
