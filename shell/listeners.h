#pragma once
// The page's event listeners: which web view listens to which event with which callback.
// Main thread only.
#include <cstdint>
#include <string>
#include <vector>

namespace shell::detail {

struct Listener {
  std::uint64_t id;
  std::string event;
  std::string webview;
  std::int64_t handler;
};

struct Listeners {
  std::vector<Listener> all;
  std::uint64_t next_id = 1;

  std::uint64_t add(std::string event, std::string webview, std::int64_t handler) {
    const std::uint64_t id = next_id++;
    all.push_back(Listener{id, std::move(event), std::move(webview), handler});
    return id;
  }
  // A web view's listeners go with its document.
  void drop_webview(const std::string& webview) {
    std::erase_if(all, [&](const Listener& l) { return l.webview == webview; });
  }
};

}  // namespace shell::detail
