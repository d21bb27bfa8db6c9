// The "path" area: path arithmetic and the user's and this application's folders.
#include <glib.h>

#include <filesystem>
#include <map>
#include <optional>

#include "shell/plugins/core.h"
#include "shell/plugins/table.h"

namespace shell::detail {
namespace {

namespace fs = std::filesystem;
using base::json::Array;

// On failure the call is already rejected, so callers just return on an empty result and must not
// settle it again.
std::optional<std::string> path_arg(Invoke& call) {
  auto p = call.string_arg("path");
  if (!p) {
    call.reply.reject(p.error());
    return std::nullopt;
  }
  return *p;
}

// Follows path_arg's convention: an empty result means the call was rejected. An empty array is
// valid and gives an empty list.
std::optional<std::vector<std::string>> paths_arg(Invoke& call) {
  auto v = call.value_arg("paths");
  if (!v) {
    call.reply.reject(v.error());
    return std::nullopt;
  }
  // Null marks bad input, whether the value was no array or, set in the loop, an element was no
  // text. Clearing it inside the loop doesn't disturb the iteration, as the range is evaluated
  // once.
  const auto* arr = (*v)->if_array();
  std::vector<std::string> out;
  for (const auto& e : arr ? *arr : Array{}) {
    if (!e.if_string())
      arr = nullptr;
    else
      out.push_back(*e.if_string());
  }
  if (!arr) {
    call.reply.reject(call.arg_error("paths", "expected a sequence of strings"));
    return std::nullopt;
  }
  return out;
}

// Appends the parts to p and normalizes the text without looking at the disk, so symlinks aren't
// followed. From /home/u, the parts "x" and "../y" give /home/u/y.
void join(Invoke& call, fs::path p) {
  auto parts = paths_arg(call);
  if (!parts) return;
  // An absolute part replaces all that came before it: "a" then "/b" gives "/b".
  for (const auto& s : *parts) p /= s;
  call.reply.resolve(p.lexically_normal().string());
}

void dirname(App&, Invoke& call) {
  auto p = path_arg(call);
  if (!p) return;
  fs::path q(*p);
  // The root is its own parent and a bare name such as "a" has none; both are rejected.
  if (!q.has_parent_path() || q.parent_path() == q)
    call.reply.reject("Couldn't get the parent directory");
  else
    call.reply.resolve(q.parent_path().string());
}

void extname(App&, Invoke& call) {
  auto p = path_arg(call);
  if (!p) return;
  // Only the last extension counts, so "a.tar.gz" gives "gz". A leading dot starts no extension,
  // so ".bashrc" is rejected.
  auto ext = fs::path(*p).extension().string();
  if (ext.empty())
    call.reply.reject("Couldn't get the extension of the file");
  else
    call.reply.resolve(ext.substr(1));
}

void basename(App&, Invoke& call) {
  auto p = path_arg(call);
  if (!p) return;
  std::string base = fs::path(*p).filename().string();
  auto ext = call.optional_string_arg("ext");
  // Cuts ext only when something remains: "b.txt" with ".txt" gives "b", but the name ".txt" stays
  // whole. The size test also keeps the subtraction from wrapping. The ext is compared as plain
  // text, dot included.
  if (ext && *ext && base.size() > (*ext)->size() &&
      base.compare(base.size() - (*ext)->size(), (*ext)->size(), **ext) == 0)
    base.resize(base.size() - (*ext)->size());
  // A path that ends in a slash has an empty filename and ends up here.
  if (base.empty())
    call.reply.reject("Couldn't get the basename");
  else
    call.reply.resolve(base);
}

// Directories by name: the user's standard folders and this application's own.
void resolve_directory(App& app, Invoke& call) {
  auto dir = call.string_arg("directory");
  if (!dir) return call.reply.reject(dir.error());
  const std::string id = app.context().identifier;
  // Built anew on each call. The app entries are the user's folders with the application's
  // identifier appended; nothing here creates them.
  const std::map<std::string, std::string> table = {
      {"home", g_get_home_dir()},
      {"config", g_get_user_config_dir()},
      {"data", g_get_user_data_dir()},
      {"cache", g_get_user_cache_dir()},
      {"temp", g_get_tmp_dir()},
      {"runtime", g_get_user_runtime_dir()},
      {"appConfig", std::string(g_get_user_config_dir()) + "/" + id},
      {"appData", std::string(g_get_user_data_dir()) + "/" + id},
      {"appCache", std::string(g_get_user_cache_dir()) + "/" + id},
  };
  auto it = table.find(*dir);
  if (it == table.end()) return call.reply.reject("unknown directory: " + *dir);
  fs::path p = it->second;
  auto sub = call.optional_string_arg("path");
  if (!sub) return call.reply.reject(sub.error());
  // Without a path argument the folder itself is the answer.
  if (*sub) p /= **sub;
  call.reply.resolve(p.lexically_normal().string());
}

class PathPlugin final : public TablePlugin {
 public:
  // The commands join and resolve differ only in where they start: an empty path or the process's
  // current folder.
  PathPlugin()
      : TablePlugin({
            {"join", [](App&, Invoke& c) { join(c, fs::path()); }},
            {"resolve", [](App&, Invoke& c) { join(c, fs::current_path()); }},
            {"normalize",
             [](App&, Invoke& c) {
               if (auto p = path_arg(c)) c.reply.resolve(fs::path(*p).lexically_normal().string());
             }},
            {"dirname", dirname},
            {"extname", extname},
            {"basename", basename},
            {"is_absolute",
             [](App&, Invoke& c) {
               if (auto p = path_arg(c)) c.reply.resolve(fs::path(*p).is_absolute());
             }},
            {"resolve_directory", resolve_directory},
        }) {}
  std::string_view name() const override { return "path"; }
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() {
  return std::make_unique<PathPlugin>();
}

}  // namespace shell::detail
