#include "shell/plugins/process.h"

namespace shell {
namespace {

void exit_app(App& app, Invoke& call) {
  auto code = call.optional_int_arg("code");
  if (!code) return call.reply.reject(code.error());
  call.reply.resolve(nullptr);
  app.exit(static_cast<int>(code->value_or(0)));
}

void restart(App& app, Invoke& call) {
  call.reply.resolve(nullptr);
  // After the reply reached the page's queue, so the page is not left waiting.
  app.run_on_main([app] { app.restart(); });
}

}  // namespace

ProcessPlugin::ProcessPlugin() : TablePlugin({{"exit", exit_app}, {"restart", restart}}) {}

}  // namespace shell
