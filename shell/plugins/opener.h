#pragma once
// Opens addresses in the desktop's default handler, within the grant's URL scope, without a
// shell in between.
#include "shell/plugins/table.h"

namespace shell {

class OpenerPlugin final : public TablePlugin {
 public:
  OpenerPlugin();
  std::string_view name() const override { return "opener"; }
};

}  // namespace shell
