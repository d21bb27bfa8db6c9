#include "shell/plugins/process.h"

namespace shell {

bool ProcessPlugin::handle(App& app, std::string_view command, Invoke& call) {
  if (command == "exit") {
    auto code = call.optional_int_arg("code");
    if (!code) return call.reply.reject(code.error()), true;
    call.reply.resolve(nullptr);
    app.exit(static_cast<int>(code->value_or(0)));
    return true;
  }
  if (command == "restart") {
    call.reply.resolve(nullptr);
    // After the reply reached the page's queue, so the page is not left waiting.
    app.run_on_main([app] { app.restart(); });
    return true;
  }
  return false;
}

}  // namespace shell
