#include "shell/plugins/opener.h"

#include "shell/launch.h"

namespace shell {
namespace {

void open_url(App&, Invoke& call) {
  auto url = call.string_arg("url");
  if (!url) return call.reply.reject(url.error());
  auto with = call.optional_string_arg("with");
  if (!with) return call.reply.reject(with.error());
  // A named program would run outside input as a command: only the default handler is used.
  if (*with) return call.reply.reject("Opening with a named program is not supported");
  if (!scope_admits(call.scopes, "url", *url))
    return call.reply.reject("Not allowed to open url " + *url);
  auto r = launch_default_for_uri(*url);
  r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
}

}  // namespace

OpenerPlugin::OpenerPlugin() : TablePlugin({{"open_url", open_url}}) {}

}  // namespace shell
