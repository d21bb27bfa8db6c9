/*
 * Keeps a plugin's commands in a sorted map from name to handler, filled at construction and
 * searched on each call. A command with no row makes handle return false and leaves the reply
 * untouched.
 */
#include "shell/plugins/table.h"

#include <cstdio>
#include <cstdlib>

namespace shell {

TablePlugin::TablePlugin(std::initializer_list<Row> rows) {
  for (const auto& [name, handler] : rows) add(name, handler);
}

void TablePlugin::add(std::string name, Handler handler) {
  // The name is copied into the map, not moved, because the message below still needs it.
  if (!rows_.emplace(name, std::move(handler)).second) {
    std::fprintf(stderr, "the command %s is in a plugin's table twice\n", name.c_str());
    std::abort();
  }
}

bool TablePlugin::handle(App& app, std::string_view command, Invoke& call) {
  auto it = rows_.find(command);
  if (it == rows_.end()) return false;
  it->second(app, call);
  return true;
}

std::vector<std::string> TablePlugin::commands() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : rows_) out.push_back(name);
  return out;
}

}  // namespace shell
