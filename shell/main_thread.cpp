/*
 * Moves each function to the heap and queues it as a one-shot idle source, whose destroy notify
 * frees it.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace shell::detail {
namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_main(std::function<void()> fn) {
  // Default priority keeps posted work from waiting behind redraws, as idle priority would.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

}  // namespace shell::detail
