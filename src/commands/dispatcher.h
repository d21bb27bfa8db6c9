#pragma once
// The node's IPC command surface: one table of the commands the page calls, each with the
// thread it runs on and its handler.
#include <asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "shell/app.h"
#include "src/node/node.h"

namespace zz::commands {

enum class Thread {
  Main,  // answered on the GTK thread before dispatch returns
  Task,  // spawned on the node's run time, answered when the task ends
};

struct Command {
  using MainHandler = void (*)(const node::Node&, shell::Invoke&);
  using TaskHandler = asio::awaitable<void> (*)(const node::Node&, shell::Invoke&);

  std::string_view name;
  Thread thread;
  MainHandler on_main = nullptr;  // set when thread is Main
  TaskHandler task = nullptr;     // set when thread is Task
};

// Every command, in the order the page's API lists them.
std::span<const Command> commands();
// Exact, case-sensitive lookup; null for any other name.
const Command* find_command(std::string_view name);

// Runs or spawns the named command against the node; false when the name is none of the table
// (the shell then refuses the call as not found).
bool dispatch(const std::shared_ptr<node::Node>& node, shell::Invoke& call);

// The shell's IPC command handler bound to the node.
shell::InvokeHandler dispatcher(std::shared_ptr<node::Node> node);

}  // namespace zz::commands
