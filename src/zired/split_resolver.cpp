/*
 * Looks names up through c-ares against a fixed list of name servers, with each query socket bound
 * to one network interface. The constructor turns the servers into c-ares's text form once; each
 * lookup then opens its own channel, starts the query and lets drive work the sockets until
 * on_answer marks the Query done. Lookups share only the two members, which they read, and the
 * library's one-time initialisation.
 */
#include "src/zired/split_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

namespace zz::zired::engine {

namespace {
constexpr int kTimeoutMs = 2500;  // per try; c-ares doubles it on the second round
// Rounds over the server list: by the doubling above, one silent server costs about 2500 + 5000 =
// 7500 ms.
constexpr int kTries = 2;

std::once_flag g_ares_init;

// Lives on lookup's stack and reaches on_answer as its void* argument; done is what ends drive's
// loop.
struct Query {
  bool done = false;
  LookupOutcome outcome;
};

// c-ares may call this from inside ares_getaddrinfo, for instance on a hosts file match, so done
// can be set before drive starts. The callback owns res and must free it on both paths.
void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  if (status != ARES_SUCCESS) {
    q->outcome = cares_failure(status);
    if (res) ares_freeaddrinfo(res);
    return;
  }
  q->outcome.kind = LookupOutcome::Kind::Resolved;
  for (ares_addrinfo_node* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (n->ai_family == AF_INET)
      addr = &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr;
    else if (n->ai_family == AF_INET6)
      addr = &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (addr && inet_ntop(n->ai_family, addr, buf, sizeof buf))
      q->outcome.addresses.emplace_back(buf);
  }
  if (res) ares_freeaddrinfo(res);
}

// Runs the channel until the query is answered.
void drive(ares_channel channel, const Query& q) {
  while (!q.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // bits holds the read and write interest of each slot; slots with none are skipped, so fds is
    // packed.
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[n++] = pollfd{socks[i], events, 0};
    }
    // Waits for the next c-ares time-out but at most one second: with 2500 ms left, poll gets 1000
    // ms and the loop asks again.
    timeval max{1, 0}, tv{};
    const timeval* wait = ares_timeout(channel, &max, &tv);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    const int ready = poll(fds, n, ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and meets the
      // failure at once.
      const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool w = fds[i].revents & POLLOUT;
      ares_process_fd(channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// c-ares calls this for each new socket; -1 makes it give that socket up.
int bind_to_device(ares_socket_t fd, int /*type*/, void* data) {
  const auto* name = static_cast<const std::string*>(data);
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                    static_cast<socklen_t>(name->size())) == 0
             ? 0
             : -1;
}

// The brackets keep an IPv6 address's colons apart from the port's. One IPv4 address, one host
// name and one IPv6 address give two entries with one comma; no address at all gives an empty
// text, which lookup refuses.
std::string csv_of(const std::vector<std::string>& servers, std::uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  std::string csv;
  for (const auto& s : servers) {
    unsigned char buf[16];
    std::string entry;
    if (inet_pton(AF_INET, s.c_str(), buf) == 1)
      entry = s + p;
    else if (inet_pton(AF_INET6, s.c_str(), buf) == 1)
      entry = "[" + s + "]" + p;
    else
      continue;  // only addresses: nothing else reaches the resolver's configuration
    csv += (csv.empty() ? "" : ",") + entry;
  }
  return csv;
}

LookupOutcome failed(std::string text, LookupOutcome::Kind kind = LookupOutcome::Kind::Failed) {
  LookupOutcome out;
  out.kind = kind;
  out.error_text = "failed to lookup address information: " + std::move(text);
  return out;
}
}  // namespace

// No status becomes Unreachable here: unlike SystemResolver, this resolver does not check whether
// its servers can be reached.
LookupOutcome cares_failure(int status) {
  using Kind = LookupOutcome::Kind;
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return failed(ares_strerror(status));
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
      return failed(ares_strerror(status), Kind::TimedOut);
    default:
      return failed(ares_strerror(status));
  }
}

SplitResolver::SplitResolver(std::vector<std::string> servers, std::string interface,
                             std::uint16_t port)
    : servers_csv_(csv_of(servers, port)), interface_(std::move(interface)) {
  std::call_once(g_ares_init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

LookupOutcome SplitResolver::lookup(const std::string& host, std::uint16_t port) {
  if (servers_csv_.empty()) return failed("no name server of the physical network");
  ares_options opts{};
  opts.timeout = kTimeoutMs;
  opts.tries = kTries;
  char lookups[] = "fb";  // the hosts file, then DNS: as the system resolver looks names up
  opts.lookups = lookups;
  // ares_init_options reads only the fields named in the mask.
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  ares_channel channel = nullptr;
  if (const int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS)
    return failed(ares_strerror(rc));
  // The system's servers that ares_init read are replaced, never added to.
  if (const int rc = ares_set_servers_ports_csv(channel, servers_csv_.c_str());
      rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return failed(ares_strerror(rc));
  }
  // Every query socket is bound to the interface before it sends, or not used at all: c-ares's
  // own ares_set_local_dev carries on unbound when the binding fails, and an unbound query
  // would follow the VPN's routes.
  ares_set_socket_configure_callback(channel, bind_to_device, &interface_);
  Query q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  ares_getaddrinfo(channel, host.c_str(), service.c_str(), &hints, on_answer, &q);
  drive(channel, q);
  // Only after the answer: destroying a channel with a query pending would end that query as a
  // failure.
  ares_destroy(channel);
  // A member is not moved from implicitly on return, hence std::move.
  return std::move(q.outcome);
}

}  // namespace zz::zired::engine
