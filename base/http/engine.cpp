/*
 * Runs HTTP transfers on one thread around a libcurl multi handle. Public calls are queued as
 * tasks under a mutex; the loop runs them, lets libcurl move data, handles finished transfers and
 * deadlines, then sleeps until the next event. A request passes through one or more hops, each
 * with a fresh easy handle, until a final head completes on_head; the body then waits, paused, for
 * a read to complete on_body. The transfer map and its transfers belong to the loop and take no
 * lock. Finished transfers are only marked and are erased later, outside libcurl's callbacks.
 */
#include "base/http/engine.h"

#include <curl/curl.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "base/http/head_parser.h"
#include "base/http/status.h"
#include "base/http/url.h"

namespace base::http {

using SteadyClock = std::chrono::steady_clock;

// A redirect's own body is read and thrown away up to this size, so that its connection can
// serve the next hop; beyond it the connection is given up.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
// A response head (interim answers included) larger than this ends the transfer.
constexpr size_t kHeadLimit = 256 * 1024;

// Head lasts until a final header block ends. Redirecting discards the body of a 3xx that will be
// followed, Body means the head has been handed out, and Done means the transfer waits to be
// reaped.
enum class Phase { Head, Redirecting, Body, Done };

// State of one request across all its hops. It lives on the heap and stays at one address, because
// libcurl holds raw pointers to it, to errbuf and to body while a hop runs.
struct Transfer {
  Engine* engine = nullptr;
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  // When set, a host name missing from this map fails the hop; see start_hop.
  std::optional<std::map<std::string, std::string>> pinned_hosts;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string method;
  std::string url;  // of the current hop
  Headers headers;
  std::string body;
  // Fixed once in start, so redirects share one time budget instead of each getting a new one.
  std::optional<SteadyClock::time_point> deadline;
  int redirects = 0;
  Redirects policy;

  // The current hop.
  bool connected = false;
  Phase phase = Phase::Head;
  ResponseHead head;
  std::string location;
  size_t discarded = 0;
  size_t head_bytes = 0;

  // The final response's body.
  std::string buf;
  bool eof = false;
  bool paused = false;
  // Buffered bytes at which a read is answered: its limit plus one, or SIZE_MAX for no limit.
  size_t want = 0;
  // A failure after the head was delivered, kept here until a reader comes to collect it.
  std::optional<Error> failure;

  Completion<Result<Started>> on_head;
  Completion<Result<Body>> on_body;
};

namespace {

std::once_flag g_curl_init;

// Folds ASCII letters only, independent of the locale, as header names need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Other 3xx codes, such as 300 and 304, are handed to the caller as ordinary responses.
bool is_followed_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return iequals(h.first, n); });
  });
}

// libcurl calls this once per complete header line, including the status line and the empty line
// that ends the block. Returning anything but the full length aborts the transfer with a write
// error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.phase != Phase::Head) return len;  // trailers, or a redirect being left
  t.head_bytes += len;
  if (t.head_bytes > kHeadLimit) return 0;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    auto status = parse_status_line(line);
    if (!status) return 0;  // the transport rejects such a head itself; stop here all the same
    // A new status line discards the headers gathered so far, so those of an interim answer do not
    // leak into the final one. head_bytes is not reset, so a long run of interim answers still
    // meets the limit.
    t.head = ResponseHead{
        status->status, std::move(status->reason), std::move(status->version), t.url, {}};
    return len;
  }
  if (!strip_line_end(line).empty()) {
    add_header_line(t.head.headers, line);
    return len;
  }
  if (t.head.status < 200) return len;  // an interim answer; the real one follows
  const std::string* location = find_header(t.head.headers, "Location");
  // A redirect status without a Location header falls through and is delivered as the final
  // response.
  if (t.policy.follow && is_followed_redirect(t.head.status) && location != nullptr) {
    t.phase = Phase::Redirecting;
    t.location = *location;
    return len;
  }
  t.phase = Phase::Body;
  // HTTP/2 carries no reason phrase, so the usual text is filled in.
  if (t.head.reason.empty()) t.head.reason = std::string(canonical_reason(t.head.status));
  if (t.on_head) t.on_head.complete(Started{t.id, t.head});
  return len;
}

// Takes body data only while a reader wants it. The bytes held for a slow or absent reader
// therefore stay bounded by its limit plus one chunk.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.phase == Phase::Redirecting) {
    t.discarded += len;
    // Returning 0 ends the hop with CURLE_WRITE_ERROR, which on_done accepts as the normal end of
    // a redirect.
    return t.discarded > kRedirectBodyLimit ? 0 : len;
  }
  // Bytes that arrive after the read was answered are swallowed until the transfer is reaped.
  if (t.phase != Phase::Body) return len;
  if (!t.on_body || t.buf.size() >= t.want) {
    // A paused chunk is not consumed: libcurl hands the same bytes over again once read resumes
    // the transfer. This is also the usual state between the head and the first read.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.buf.append(data, len);
  if (t.buf.size() >= t.want) t.engine->deliver_read(t);
  return len;
}

// libcurl calls this when a connection is ready and before the request is sent. The flag lets fail
// tell a connection that never came up from a later error.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  // The set1 form takes a reference of its own, so freeing one connection's context leaves the
  // shared store alive for the others.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

// The authorities the transport would load by itself (its built-in bundle and directory), plus
// the extra certificates.
Result<X509_STORE*> build_trust(const std::vector<X509*>& extra) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr)
    return Error(ErrorKind::Builder, {}, Cause::Certificate, "cannot create a certificate store");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool system = false;
  if (info->cainfo != nullptr && X509_STORE_load_file(store, info->cainfo) == 1) system = true;
  if (info->capath != nullptr && X509_STORE_load_path(store, info->capath) == 1) system = true;
  // The OpenSSL default paths are a fallback, used only when neither of libcurl's built-in
  // locations could be loaded.
  if (!system) X509_STORE_set_default_paths(store);
  for (X509* cert : extra) X509_STORE_add_cert(store, cert);  // a repeated add is harmless
  // Failed loads leave entries in the thread's OpenSSL error queue, where later code could take
  // them for its own.
  ERR_clear_error();
  return store;
}

// The caller owns the returned certificates and must free each one. Reading stops at the first
// block that yields no certificate, and at least one must have been read before it.
Result<std::vector<X509*>> load_certificates(const std::string& path) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return Error(ErrorKind::Builder, {}, Cause::Certificate, "cannot read CA file " + path);
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  // The loop ends through a PEM error even at a normal end of file, so the queue is cleared here
  // too.
  ERR_clear_error();
  BIO_free(bio);
  if (certs.empty())
    return Error(ErrorKind::Builder, {}, Cause::Certificate, "no certificate in CA file " + path);
  return certs;
}

Result<bool> check_interface(const std::string& name) {
  // The length test also protects the copy below: a name shorter than IFNAMSIZ leaves at least one
  // zero byte in the zeroed ifr_name.
  if (name.empty() || name.size() >= IFNAMSIZ || if_nametoindex(name.c_str()) == 0)
    return Error(ErrorKind::Builder, {}, Cause::Bind, "no network interface named " + name);
  // The socket only gives the ioctl something to work on; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(ErrorKind::Builder, {}, Cause::Bind, "cannot query interface " + name);
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  close(fd);
  if (rc != 0 || (req.ifr_flags & IFF_UP) == 0)
    return Error(ErrorKind::Builder, {}, Cause::Bind, "network interface " + name + " is down");
  return true;
}

}  // namespace

bool has_async_resolver() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) != 0;
}

Result<std::shared_ptr<Engine>> Engine::create(ClientOptions options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // build_trust and on_ssl_ctx pass OpenSSL objects straight to the transport, so the casts there
  // hold only with this backend.
  if (info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL", 7) != 0)
    return Error(ErrorKind::Builder, {}, Cause::Tls, "the transport is not built with OpenSSL");
  std::vector<X509*> certs;
  if (options.extra_ca_file) {
    auto loaded = load_certificates(*options.extra_ca_file);
    if (!loaded) return std::move(loaded).take_error();
    certs = std::move(*loaded);
  }
  if (options.interface) {
    auto usable = check_interface(*options.interface);
    if (!usable) {
      // No store has taken over the certificates yet, so they are freed by hand on this path.
      for (X509* c : certs) X509_free(c);
      return std::move(usable).take_error();
    }
  }
  X509_STORE* trust = nullptr;
  if (!certs.empty()) {
    auto built = build_trust(certs);
    for (X509* c : certs) X509_free(c);  // the store holds its own references
    if (!built) return std::move(built).take_error();
    trust = *built;
  }
  std::shared_ptr<Engine> engine(new Engine(std::move(options)));
  // Handed over before anything else can fail, so that the destructor frees the store on the early
  // return below.
  engine->trust_ = trust;
  engine->multi_ = curl_multi_init();
  if (engine->multi_ == nullptr)
    return Error(ErrorKind::Builder, {}, Cause::Other, "cannot create the transport");
  curl_multi_setopt(engine->multi_, CURLMOPT_MAXCONNECTS, 64L);
  // The thread gets a raw pointer: a shared one would keep the engine alive from its own thread,
  // and the destructor that stops the loop would not run.
  engine->thread_ = std::thread([e = engine.get()] { e->loop(); });
  return engine;
}

Engine::Engine(ClientOptions options) : options_(std::move(options)) {}

Engine::~Engine() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Ends a poll in progress, so the loop sees stopping_ without waiting out its time-out.
    curl_multi_wakeup(multi_);
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  // Easy handles must be gone before the multi handle is cleaned up, and the trust store goes last
  // because they point to it. Completions still waiting are dropped without a result.
  for (auto& [id, t] : transfers_) detach(*t);
  transfers_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (trust_ != nullptr) X509_STORE_free(trust_);
}

void Engine::post_task(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  // A wake-up sent while the loop is not polling makes its next poll return at once, so a task
  // queued just before the sleep is not left waiting.
  curl_multi_wakeup(multi_);
}

void Engine::start(uint64_t id, Request request, std::string url,
                   Completion<Result<Started>> done) {
  post([id, request = std::move(request), url = std::move(url),
        done = std::move(done)](Engine& e) mutable {
    auto t = std::make_unique<Transfer>();
    t->engine = &e;
    t->id = id;
    t->method = std::move(request.method);
    t->url = std::move(url);
    t->headers = std::move(request.headers);
    t->body = std::move(request.body);
    // The request's own redirect policy and time-out win over the client's defaults.
    t->policy = request.redirects.value_or(e.options_.redirects);
    t->pinned_hosts = std::move(request.pinned_hosts);
    auto timeout = request.timeout ? request.timeout : e.options_.timeout;
    if (timeout) t->deadline = SteadyClock::now() + *timeout;
    t->on_head = std::move(done);
    // Taken before the unique_ptr moves into the map; the Transfer itself does not move, so the
    // reference stays valid.
    Transfer& ref = *t;
    e.transfers_.emplace(t->id, std::move(t));
    e.start_hop(ref);
  });
}

// One read per transfer: answering it finishes the transfer, so a later read with that id finds
// the body gone.
void Engine::read(uint64_t id, size_t limit, Completion<Result<Body>> done) {
  post([id, limit, done = std::move(done)](Engine& e) mutable {
    auto it = e.transfers_.find(id);
    if (it == e.transfers_.end()) {
      done.complete(Error(ErrorKind::Body, {}, Cause::Other, "the body is gone"));
      return;
    }
    Transfer& t = *it->second;
    // With a limit of 10, want is 11: a body of exactly 10 bytes ends below it and is complete,
    // while an 11th byte proves there is more. SIZE_MAX stays as it is, since adding one would
    // wrap to 0.
    t.want = limit == SIZE_MAX ? limit : limit + 1;  // one more byte tells whether the body ends
    t.on_body = std::move(done);
    // The body may have ended or failed before anyone asked for it; the stored outcome is
    // delivered now.
    if (t.failure || t.eof || t.buf.size() >= t.want) {
      e.deliver_read(t);
      return;
    }
    if (t.paused && t.easy != nullptr) {
      // Cleared before resuming, because curl_easy_pause may call on_write right away, and that
      // may pause the transfer again.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
  });
}

// Does nothing when the transfer is gone or when no coroutine is waiting on it, as between the
// head and the read.
void Engine::cancel(uint64_t id) {
  post([id](Engine& e) {
    auto it = e.transfers_.find(id);
    if (it == e.transfers_.end()) return;
    Transfer& t = *it->second;
    if (t.on_head) {
      e.detach(t);
      t.on_head.complete(Error(ErrorKind::Request, t.url, Cause::Cancelled, "cancelled"));
      e.finish(t);
    } else if (t.on_body) {
      e.detach(t);
      t.failure = Error(ErrorKind::Body, t.url, Cause::Cancelled, "cancelled");
      e.deliver_read(t);
    }
  });
}

void Engine::drop(uint64_t id) {
  post([id](Engine& e) {
    auto it = e.transfers_.find(id);
    if (it == e.transfers_.end()) return;
    e.detach(*it->second);
    // Erasing directly is fine here because tasks run outside libcurl's callbacks. If the id is
    // also in reap_, reap skips it.
    e.transfers_.erase(it);
  });
}

// Starts the request for the current t.url. State of the previous hop is reset here, while the
// method, headers, body, deadline and redirect count carry over.
void Engine::start_hop(Transfer& t) {
  t.connected = false;
  t.phase = Phase::Head;
  t.head = ResponseHead{};
  t.location.clear();
  t.discarded = 0;
  t.head_bytes = 0;
  t.errbuf[0] = 0;

  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    fail(t, CURLE_FAILED_INIT, 0, "cannot create a transfer");
    return;
  }
  // Stored before anything below can fail, so that detach finds the handle and frees it.
  t.easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // follow_redirect takes this over, so the redirect limit, the header removal and the pinned
  // hosts apply at each hop.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Traffic goes where the URL says: proxies from the environment are not taken.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (!options_.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.interface) {
    // The "if!" prefix makes libcurl treat the text as an interface name only, not as a host name
    // to look up.
    std::string bind = "if!" + *options_.interface;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, bind.c_str());  // copied by the library
  }
  if (trust_ != nullptr) {
    // The store replaces the one the transport would fill from its bundle for each connection.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust_);
  }
  if (t.deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - SteadyClock::now())
            .count();
    // To libcurl 0 means no time-out, so a deadline already reached is passed as 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }

  if (t.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    // Changes only the method word; a body for PUT, for example, is still supplied through the
    // post fields below.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  if (!t.body.empty() || t.method == "POST") {
    // The explicit size lets the body contain zero bytes. The data is not copied, so t.body must
    // stay unchanged until detach.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : t.headers) {
    std::string line = name;
    // In libcurl's list "Name;" sends the header with an empty value, while "Name:" with nothing
    // after it removes the header. The entries added below use the second form on purpose.
    line += value.empty() ? ";" : ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!t.body.empty() || t.method == "POST") {
    // The body goes out at once, and without a type the caller did not give.
    list = curl_slist_append(list, "Expect:");
    if (find_header(t.headers, "Content-Type") == nullptr)
      list = curl_slist_append(list, "Content-Type:");
  }
  // libcurl keeps a pointer to this list, so it is freed only in detach, after the easy handle.
  t.header_list = list;
  if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (t.pinned_hosts) {
    // The caller resolves: this hop connects to the address it gave, or fails before any
    // lookup of the system's.
    auto hp = host_port(t.url);
    if (!hp) {
      fail(t, CURLE_URL_MALFORMAT, 0, "bad URL " + t.url);
      return;
    }
    // An address in the URL needs no lookup, so it needs no pin either.
    if (!is_ip_literal(hp->host)) {
      auto pin = t.pinned_hosts->find(hp->host);
      if (pin == t.pinned_hosts->end()) {
        fail(t, CURLE_COULDNT_RESOLVE_HOST, 0, "no address given for " + hp->host);
        return;
      }
      const std::string& a = pin->second;
      // Entries have the form host:port:address, so an IPv6 address, which contains colons itself,
      // goes in brackets.
      const std::string address = a.find(':') != std::string::npos ? "[" + a + "]" : a;
      const std::string entry = hp->host + ":" + std::to_string(hp->port) + ":" + address;
      t.resolve_list = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(easy, CURLOPT_RESOLVE, t.resolve_list);
    }
  }

  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    fail(t, CURLE_FAILED_INIT, 0, "cannot start a transfer");
  }
}

// Ends the current hop and may be called repeatedly. The easy handle goes first because it refers
// to both lists. Buffered body bytes and pending completions are left untouched.
void Engine::detach(Transfer& t) {
  if (t.easy != nullptr) {
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  if (t.header_list != nullptr) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }
  if (t.resolve_list != nullptr) {
    curl_slist_free_all(t.resolve_list);
    t.resolve_list = nullptr;
  }
}

// Only marks the transfer. This can run inside on_write, where libcurl does not allow its handle
// to be removed, or while expire_deadlines walks the map, where erasing would break the iteration.
void Engine::finish(Transfer& t) {
  t.phase = Phase::Done;
  reap_.push_back(t.id);
}

// Answers the waiting read if its outcome is known, and otherwise leaves it waiting. A failure
// wins over bytes already buffered, so a broken body is not passed off as a short one.
void Engine::deliver_read(Transfer& t) {
  if (!t.on_body) return;
  if (t.failure) {
    t.on_body.complete(std::move(*t.failure));
  } else if (t.buf.size() >= t.want && t.want != SIZE_MAX) {
    // Drops the probe byte and whatever else came in the same chunk: with a limit of 10 and 4096
    // bytes buffered, 10 are kept, and the flag says there was more.
    t.buf.resize(t.want - 1);
    t.on_body.complete(Body{std::move(t.buf), true});
  } else if (t.eof || t.buf.size() >= t.want) {
    t.on_body.complete(Body{std::move(t.buf), false});
  } else {
    return;
  }
  finish(t);
}

// Routes an error to whoever can still receive it. Once the head is out, it is stored for the
// present or next read; before that, it completes on_head and ends the transfer.
void Engine::fail(Transfer& t, int code, int os_error, const std::string& detail) {
  Classified c = classify(code, os_error, t.connected);
  if (t.phase == Phase::Body) {
    t.failure = Error(ErrorKind::Body, t.url, c.cause, detail).with_os_error(os_error);
    detach(t);
    if (t.on_body) deliver_read(t);
    return;
  }
  Error e = Error(c.kind, t.url, c.cause, detail).with_connect(c.connect).with_os_error(os_error);
  detach(t);
  if (t.on_head) t.on_head.complete(std::move(e));
  finish(t);
}

void Engine::follow_redirect(Transfer& t) {
  // Done first: it returns the connection to the pool for the next hop and releases the old body
  // and lists before they change.
  detach(t);
  auto next = resolve_location(t.url, t.location);
  if (!next) {
    Error e(ErrorKind::Redirect, t.url, Cause::Other, "bad redirect location " + t.location);
    if (t.on_head) t.on_head.complete(std::move(e));
    finish(t);
    return;
  }
  // Counts before comparing, so a maximum of 3 follows three redirects and fails on the fourth,
  // and 0 fails on the first.
  if (++t.redirects > t.policy.max) {
    Error e(ErrorKind::Redirect, *next, Cause::Other, "too many redirects");
    if (t.on_head) t.on_head.complete(std::move(e));
    finish(t);
    return;
  }
  uint16_t status = t.head.status;
  // A 303 turns everything but HEAD into GET, and 301 and 302 do so for POST only. 307 and 308
  // repeat the method and body unchanged.
  if ((status == 303 && t.method != "HEAD") ||
      ((status == 301 || status == 302) && t.method == "POST")) {
    t.method = "GET";
    t.body.clear();
    remove_headers(t.headers,
                   {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
  }
  // Credentials meant for one origin must not reach another. They are removed for good, so a later
  // hop back to the first origin goes without them too.
  if (!same_origin(t.url, *next))
    remove_headers(t.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
  t.url = std::move(*next);
  start_hop(t);
}

void Engine::on_done(Transfer& t, int code) {
  long os_error = 0;
  // Read before any path below calls detach, which destroys the handle.
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
  // The write error is on_write giving up on a long redirect body. Other errors, such as a
  // time-out, still fail the request.
  if (t.phase == Phase::Redirecting && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
    follow_redirect(t);
    return;
  }
  if (code != CURLE_OK) {
    fail(t, code, static_cast<int>(os_error), t.errbuf);
    return;
  }
  detach(t);
  // The exchange ended without an error, yet no final header block was seen.
  if (t.phase == Phase::Head) {
    if (t.on_head)
      t.on_head.complete(
          Error(ErrorKind::Request, t.url, Cause::Other, "no response").with_connect(!t.connected));
    finish(t);
    return;
  }
  // Without a reader, the transfer stays in the map with its buffered bytes until a read or a drop
  // arrives.
  t.eof = true;
  deliver_read(t);
}

void Engine::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    // The result is passed by value because the message dies with its handle, which on_done
    // removes. Comparing the handles skips a message that does not belong to the current hop.
    if (t != nullptr && t->easy == msg->easy_handle) on_done(*t, msg->data.result);
  }
}

void Engine::expire_deadlines() {
  auto now = SteadyClock::now();
  for (auto& [id, t] : transfers_) {
    if (t->phase == Phase::Done || !t->deadline || *t->deadline > now) continue;
    // With no easy handle the body has ended or failed, and that outcome waits for its reader; a
    // late time-out must not replace it.
    if (t->phase == Phase::Body && t->easy == nullptr) continue;  // fully received
    fail(*t, CURLE_OPERATION_TIMEDOUT, 0, "the time limit ran out");
  }
}

// Runs only from the loop, outside libcurl's callbacks. An id can be listed twice, for example
// when a transfer fails after its read was answered, or may already have been dropped, so missing
// ones are skipped.
void Engine::reap() {
  for (uint64_t id : reap_) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    detach(*it->second);
    transfers_.erase(it);
  }
  reap_.clear();
}

void Engine::loop() {
  pthread_setname_np(pthread_self(), "zz-http");
  std::vector<std::unique_ptr<Task>> batch;
  for (;;) {
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      // Taking the whole queue at once lets the tasks run without the lock; a task whose effects
      // lead back to post_task would otherwise deadlock.
      batch.swap(queue_);
      stop = stopping_;
    }
    for (auto& task : batch) task->run(*this);
    batch.clear();
    reap();
    // Tested after the batch, so tasks queued before the stop still run.
    if (stop) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    drain_messages();
    expire_deadlines();
    reap();

    long wait = -1;
    curl_multi_timeout(multi_, &wait);
    // A negative value means libcurl has no timer pending. The sleep is capped at one second in
    // either case.
    if (wait < 0 || wait > 1000) wait = 1000;
    auto now = SteadyClock::now();
    for (auto& [id, t] : transfers_) {
      if (!t->deadline || t->phase == Phase::Done) continue;
      // The cast cuts off fractions, so one is added: with 250.6 ms left the wait is 251 ms, and
      // the loop does not wake just short of the deadline.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - now).count() + 1;
      wait = std::min<long>(wait, std::max<long long>(left, 0));
    }
    if (wait > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
  }
}

}  // namespace base::http
