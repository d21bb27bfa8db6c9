/*
 * Decides whether an invoked command may run and which scopes then limit it. check_command
 * consults the deny map, then the allow map, keeps the grants that fit the caller's origin and
 * labels, and collects pointers to their scopes. scope_admits tests one field value against those
 * scopes. The pointers refer into the GrantTable, so the table must outlive every Admitted made
 * from it.
 */
#include "shell/acl.h"

#include <fnmatch.h>

namespace shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

bool qualifies(const GrantEntry& e, const Caller& c) {
  if (e.origin == OriginKind::Local) {
    if (!c.local) return false;
  } else if (c.local || !glob_match(e.remote_url_pattern, c.url)) {
    return false;
  }
  // One matching label is enough, web view or window. Two empty lists match nothing, so such a
  // grant never qualifies.
  return any_glob(e.webviews, c.webview) || any_glob(e.windows, c.window);
}

std::string_view plugin_of(std::string_view key) {
  // The key must already be known to start with the prefix. "plugin:window|hide" gives "window";
  // without a bar the whole rest is the name.
  key.remove_prefix(kPluginPrefix.size());
  return key.substr(0, key.find('|'));
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // fnmatch works on C strings; an embedded NUL can never match.
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return false;
  // With no flags set, "*" also matches "/" and so spans path segments.
  return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

base::Result<Admitted> check_command(const GrantTable& table, std::string_view key,
                                     const Caller& caller) {
  const bool plugin = key.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  if (!plugin && !table.check_node_commands) return Admitted{};
  auto refused = [&] { return base::err("Command " + std::string(key) + " not allowed by ACL"); };
  if (auto d = table.denied.find(key); d != table.denied.end()) {
    for (const auto& e : d->second) {
      if (qualifies(e, caller)) return refused();
    }
  }
  auto a = table.allowed.find(key);
  if (a == table.allowed.end()) return refused();
  Admitted admitted;
  bool any = false;
  for (const auto& e : a->second) {
    if (!qualifies(e, caller)) continue;
    any = true;
    if (e.scope_ref) {
      if (auto s = table.command_scopes.find(*e.scope_ref); s != table.command_scopes.end())
        admitted.scopes.push_back(&s->second);
    }
  }
  if (!any) return refused();
  if (plugin) {
    if (auto g = table.global_scopes.find(plugin_of(key)); g != table.global_scopes.end())
      admitted.scopes.push_back(&g->second);
  }
  return admitted;
}

// A deny match in one scope overrides allows in all the others, and an empty scope list admits
// nothing.
bool scope_admits(const std::vector<const Scope*>& scopes, std::string_view field,
                  std::string_view value) {
  auto matches = [&](const ScopeEntry& e) {
    auto it = e.find(std::string(field));
    return it != e.end() && glob_match(it->second, value);
  };
  for (const Scope* s : scopes) {
    for (const auto& e : s->deny) {
      if (matches(e)) return false;
    }
  }
  for (const Scope* s : scopes) {
    for (const auto& e : s->allow) {
      if (matches(e)) return true;
    }
  }
  return false;
}

}  // namespace shell
