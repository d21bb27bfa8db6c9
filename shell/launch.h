#pragma once
// Hands an address to the desktop: gio's default handler for its scheme, no shell in between.
#include <string>

#include "base/result.h"

namespace shell {

base::Result<void> launch_default_for_uri(const std::string& url);

}  // namespace shell
