/*
 * Turns kernel notices about links, IPv4 routes and IPv4 addresses into calls of one handler.
 * start opens and binds the socket, then spawns run on the strand; run waits for a message, gives
 * the burst time to settle and calls the handler. The messages are never parsed: they only wake
 * the loop. stop sets a flag that run tests after its waits, and closes the socket.
 */
#include "src/vpn/link_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <chrono>

#include "base/log/log.h"

namespace zz::vpn {
namespace {

auto watch_log() {
  return base::log::get("vavezu_zorov_edo_zoz::vpn");
}

// Changes come in bursts (a link going down takes its addresses and routes with it): one look
// after the burst is enough.
constexpr auto kSettle = std::chrono::milliseconds(200);

}  // namespace

LinkWatch::LinkWatch(asio::io_context& io, OnChange on_change)
    : strand_(asio::make_strand(io)), socket_(strand_), on_change_(std::move(on_change)) {}

base::Result<std::shared_ptr<LinkWatch>> LinkWatch::start(asio::io_context& io,
                                                          OnChange on_change) {
  auto w = std::make_shared<LinkWatch>(io, std::move(on_change));
  asio::error_code ec;
  const asio::generic::raw_protocol proto(AF_NETLINK, NETLINK_ROUTE);
  w->socket_.open(proto, ec);
  if (ec) return base::err("Cannot open the route watch: " + ec.message());
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
  w->socket_.bind(asio::generic::raw_protocol::endpoint(&sa, sizeof sa, NETLINK_ROUTE), ec);
  if (ec) return base::err("Cannot bind the route watch: " + ec.message());
  asio::co_spawn(w->strand_, run(w), asio::detached);
  return w;
}

void LinkWatch::stop() {
  // Set on the caller's thread, so run can see it before the posted close has had its turn on the
  // strand.
  stopped_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ec;
    self->socket_.close(ec);
  });
}

asio::awaitable<void> LinkWatch::run(std::shared_ptr<LinkWatch> self) {
  LinkWatch& w = *self;
  std::array<char, 8192> buf;
  asio::steady_timer settle(w.strand_);
  try {
    // A change made before the bind brings no message, so the first look does not wait for one.
    if (!w.stopped_) co_await w.on_change_();
    while (!w.stopped_) {
      asio::error_code ec;
      co_await w.socket_.async_receive(asio::buffer(buf),
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (w.stopped_) break;
      // A full socket buffer (ENOBUFS) lost some messages: a look at the system makes up for it.
      if (ec && ec != asio::error::no_buffer_space) {
        watch_log()->warn("Route watch ended: {}", ec.message());
        break;
      }
      // The wait counts from the message that woke the loop and later ones do not extend it, so a
      // steady stream of changes cannot hold the handler back.
      settle.expires_after(kSettle);
      co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // An error in this loop only ends it: the handler still runs, and the next receive decides
      // whether the watch goes on.
      while (!w.stopped_ && w.socket_.is_open() && w.socket_.available(ec) > 0 && !ec)
        w.socket_.receive(asio::buffer(buf), 0, ec);
      if (w.stopped_) break;
      co_await w.on_change_();
    }
  } catch (const std::exception& e) {
    watch_log()->warn("Route watch ended: {}", e.what());
  }
}

}  // namespace zz::vpn
