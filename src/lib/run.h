#pragma once
// The program's start-up: state, shell with its plugins and handlers, context, event loop.
namespace zz::lib {

// Never returns: the process ends with the status of the exit request, or 101 when start-up
// fails.
[[noreturn]] void run(int argc, char** argv);

}  // namespace zz::lib
