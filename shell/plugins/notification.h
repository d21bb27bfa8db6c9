#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications service.
#include "shell/app.h"

namespace shell {

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool handle(App& app, std::string_view command, Invoke& call) override;
};

}  // namespace shell
