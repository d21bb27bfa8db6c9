#pragma once
// Watches the host's links and IPv4 routes through an rtnetlink socket on the run time's own
// loop: after each burst of changes (and once at the start) it calls its handler, which reads
// what it needs from the system. The handler runs on the watcher's strand, one call at a time.
#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "base/result.h"

namespace zz::vpn {

class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
 public:
  using OnChange = std::function<asio::awaitable<void>()>;
  // Fails when the netlink socket cannot be opened or bound. The watch's own task owns it (so
  // that it goes with the io_context, whatever its holders do): keep it as a weak pointer.
  static base::Result<std::shared_ptr<LinkWatch>> start(asio::io_context& io, OnChange on_change);
  // From any thread: no handler call starts after the one under way, if any, has ended.
  void stop();
  LinkWatch(asio::io_context& io, OnChange on_change);

 private:
  static asio::awaitable<void> run(std::shared_ptr<LinkWatch> self);

  asio::strand<asio::io_context::executor_type> strand_;
  asio::generic::raw_protocol::socket socket_;
  OnChange on_change_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zz::vpn
