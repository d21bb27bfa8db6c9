#pragma once
// Work handed to the GTK main thread from any thread.
#include <functional>

namespace shell::detail {

// Runs fn later on the main thread; order is kept. Never waits.
void post_main(std::function<void()> fn);

}  // namespace shell::detail
