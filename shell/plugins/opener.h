#pragma once
// Opens addresses in the desktop's default handler, within the grant's URL scope, without a
// shell in between.
#include "shell/app.h"

namespace shell {

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(App& app, std::string_view command, Invoke& call) override;
};

// Hands the address to the desktop (gio's default handler for its scheme).
base::Result<void> launch_default_for_uri(const std::string& url);

}  // namespace shell
