#include "shell/plugins/opener.h"

#include <gio/gio.h>

namespace shell {

base::Result<void> launch_default_for_uri(const std::string& url) {
  GError* e = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) return {};
  std::string msg = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return base::err("Failed to open url " + url + ": " + msg);
}

bool OpenerPlugin::handle(App&, std::string_view command, Invoke& call) {
  if (command != "open_url") return false;
  auto url = call.string_arg("url");
  if (!url) return call.reply.reject(url.error()), true;
  auto with = call.optional_string_arg("with");
  if (!with) return call.reply.reject(with.error()), true;
  // A named program would run outside input as a command: only the default handler is used.
  if (*with) return call.reply.reject("Opening with a named program is not supported"), true;
  if (!scope_admits(call.scopes, "url", *url))
    return call.reply.reject("Not allowed to open url " + *url), true;
  auto r = launch_default_for_uri(*url);
  r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
  return true;
}

}  // namespace shell
