#pragma once
// What runs once the event loop is ready: the setup hook (tray, popup) and the setup task
// (what an earlier run of the VPN left, the identity, the scheduler).
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "src/node/node.h"

namespace zz::lib {

base::Result<void> setup_hook(shell::App& app, const std::shared_ptr<node::Node>& node);

// The window-event handler: a close request hides the window instead.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

// A second launch of the program shows this instance's popup.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace zz::lib
