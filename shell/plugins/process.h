#pragma once
// Ends or restarts the process at the page's request.
#include "shell/plugins/table.h"

namespace shell {

class ProcessPlugin final : public TablePlugin {
 public:
  ProcessPlugin();
  std::string_view name() const override { return "process"; }
};

}  // namespace shell
