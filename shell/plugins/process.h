#pragma once
// Ends or restarts the process at the page's request.
#include "shell/app.h"

namespace shell {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, std::string_view command, Invoke& call) override;
};

}  // namespace shell
