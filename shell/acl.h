#pragma once
// The capability check: which plugin command a page may invoke, from which window and origin.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

// One scope entry: a small record of text fields ({"url": "https://*"} for the opener).
using ScopeEntry = std::map<std::string, std::string>;

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

enum class OriginKind { Local, Remote };

struct GrantEntry {
  OriginKind origin = OriginKind::Local;
  std::string remote_url_pattern;        // for OriginKind::Remote
  std::vector<std::string> windows;      // glob patterns of window labels
  std::vector<std::string> webviews;     // glob patterns of web view labels
  std::optional<std::string> scope_ref;  // key into command_scopes
};

struct GrantTable {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::string, Scope, std::less<>> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name
  bool check_node_commands = false;
};

// Who invokes: labels of the window and web view, and the page they show.
struct Caller {
  std::string window;
  std::string webview;
  bool local = false;  // the page is served from the embedded files
  std::string url;
};

// The scopes that apply to one admitted call: the qualifying entries' command scopes and the
// plugin's global scope.
struct Admitted {
  std::vector<const Scope*> scopes;
};

bool glob_match(std::string_view pattern, std::string_view text);

// Admits or refuses `key` ("plugin:window|hide", or a node command). The refusal text is
// "Command {key} not allowed by ACL".
base::Result<Admitted> check_command(const GrantTable& table, std::string_view key,
                                     const Caller& caller);

// Deny entries first, then allow entries: `field` of an entry is a glob over the whole value.
bool scope_admits(const std::vector<const Scope*>& scopes, std::string_view field,
                  std::string_view value);

}  // namespace shell
