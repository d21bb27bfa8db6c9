#pragma once
// The node's identity at start-up: the stored one, or a new registration. Before a new identity
// replaces node.json, whatever stood there (a truncated or corrupt file, an unreadable one, a
// FIFO, a directory, a link) is kept aside, and so are the batches cached under the earlier
// identity: they carry that node's id and must never be sent under the new node's token.
#include <optional>
#include <string_view>

#include "base/result.h"
#include "src/config/config.h"
#include "src/node/node.h"

namespace zz::lib {

// Moves node.json (from `config_dir`) and the pending-results file aside under one tag, each
// with a warning that names where it went; nothing there is no error. Fails, naming the file,
// when one could not be moved: the caller must not register then.
base::Result<void> set_aside_earlier_identity(const base::fs::Path& config_dir,
                                              const base::fs::Path& pending, std::string_view tag);

// load_config, logging the identity it found; none without a usable one (the reason logged by
// load_config), and then the caller registers (registration.h).
std::optional<config::NodeConfig> load_identity();

}  // namespace zz::lib
