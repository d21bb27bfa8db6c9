/*
 * Exercises the HTTP client end to end against servers on the loopback interface, whose handlers
 * script each connection byte by byte, delay by delay. Most tests build a client, send a request
 * through a coroutine that is run to its end, and then compare the outcome with what the server
 * recorded. Handlers run beside the test, so anything the two share is an atomic, an event or
 * guarded by a mutex. Redirect tests share one small site, and HTTPS tests share a fixture with a
 * certificate authority of its own. Transport error codes are also checked directly, through a
 * table.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/http/client.h"
#include "base/http/status.h"
#include "tests/base_http/loopback_server.h"
#include "tests/base_http/test_ca.h"

namespace {

using namespace base::http;
using namespace test_http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgent = "ZiveveZired/test (loopback)";

// Runs a coroutine on an io_context served by two threads, as the run time does.
template <class F>
auto run(F f) {
  using T = typename decltype(f())::value_type;
  // The coroutine is spawned before either thread enters run(), because an io_context without work
  // returns from run() at once. Both threads leave when the coroutine has finished, and the join
  // makes sure that nobody still uses the context or the result.
  asio::io_context io;
  std::optional<T> out;
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::use_future);
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  // Rethrows an exception that escaped the coroutine. It has to come before the result is read,
  // since in that case the optional was never filled.
  done.get();
  return std::move(*out);
}

// Fills in the test agent only where the caller left it empty, and turns a failed build into an
// exception so that the test stops there. Tests that expect the build to fail call Client::build
// themselves.
Client make_client(ClientOptions options = {}) {
  if (options.user_agent.empty()) options.user_agent = kAgent;
  auto client = Client::build(std::move(options));
  if (!client) throw std::runtime_error(client.error().text() + ": " + client.error().detail());
  return std::move(*client);
}

// What a test wants to know of one exchange: the head, or the error, and the body read.
struct Outcome {
  // Set when no response head was obtained; the fields of the head then keep their defaults and
  // the body stays empty. Tests therefore check this before they dereference the body.
  std::optional<Error> error;
  uint16_t status = 0;
  std::string reason, version, url;
  Headers headers;
  // Has two levels: an empty optional means that no read was tried, while a Result holding an
  // error means that the read was tried and failed.
  std::optional<Result<Body>> body;
  std::chrono::milliseconds elapsed{};
};

// Sends one request and blocks until its outcome is known. An empty read limit skips the body, and
// the response is then destroyed unread when the coroutine ends, which is before this function
// returns.
Outcome fetch(const Client& client, Request request, std::optional<size_t> read_limit = 1 << 20) {
  return run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto start = Clock::now();
    auto response = co_await client.send(std::move(request));
    if (!response) {
      out.error = response.error();
    } else {
      out.status = response->status();
      out.reason = response->reason();
      out.version = response->version();
      out.url = response->url();
      out.headers = response->headers();
      if (read_limit) out.body = co_await response->read_body(*read_limit);
    }
    // Taken after the body read, so the elapsed time covers the head and the body together.
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    co_return out;
  });
}

// Answers a single request and lets the handler return. If the peer goes away before a whole
// request was read, nothing is written.
void answer(Conn& c, int status, const std::string& reason, const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  if (c.read_request()) c.write(response_text(status, reason, body, headers));
}

// Polls pred until it holds or a generous deadline passes; the suite runs beside builds.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds deadline = 30s) {
  // The condition is tested before the clock, so one that already holds succeeds without sleeping,
  // and the deadline counts only after a failed test.
  const auto end = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A one-shot event between a handler thread and the test.
struct Event {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void notify() {
    std::lock_guard lk(m);
    set = true;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds deadline = 30s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, deadline, [this] { return set; });
  }
};

TEST(HttpClient, ReturnsHeadersFirstAndSendsHeadersInOrder) {
  LoopbackServer server([](Conn& c) {
    answer(c, 200, "OK", "hello", {{"X-One", "1"}, {"x-two", "2"}, {"X-One", "again"}});
  });
  Client client = make_client();
  Request req = Request::get(server.url("/page?q=1"));
  req.header("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
      .header("Accept-Language", "en-US,en;q=0.5");
  Outcome out = fetch(client, req);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.reason, "OK");
  EXPECT_EQ(out.version, "HTTP/1.1");
  EXPECT_EQ(out.url, server.url("/page?q=1"));
  // One more than the handler passed in, because response_text adds a header of its own. The
  // repeated X-One stays in its place and is not merged with the first, and names keep the case in
  // which they were sent.
  ASSERT_EQ(out.headers.size(), 4u);
  EXPECT_EQ(out.headers[0], (Header{"X-One", "1"}));
  EXPECT_EQ(out.headers[1], (Header{"x-two", "2"}));
  EXPECT_EQ(out.headers[2], (Header{"X-One", "again"}));
  ASSERT_TRUE(out.body->ok());
  EXPECT_EQ((*out.body)->bytes, "hello");
  EXPECT_FALSE((*out.body)->truncated);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/page?q=1");
  ASSERT_NE(seen[0].header("User-Agent"), nullptr);
  EXPECT_EQ(*seen[0].header("User-Agent"), kAgent);
  // No compression is offered, so the server has no reason to encode the body and its bytes can be
  // compared as they are.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), nullptr);
  std::vector<std::string> names;
  for (const auto& [n, v] : seen[0].headers) names.push_back(n);
  auto accept = std::find(names.begin(), names.end(), "Accept");
  auto language = std::find(names.begin(), names.end(), "Accept-Language");
  ASSERT_NE(accept, names.end());
  ASSERT_NE(language, names.end());
  // Both iterators point into the same list of names, so the smaller one is the header that was
  // sent first.
  EXPECT_LT(accept, language);
  EXPECT_EQ(*seen[0].header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
}

TEST(HttpClient, HeaderLookupIgnoresCase) {
  LoopbackServer server([](Conn& c) {
    answer(c, 200, "OK", "", {{"Content-Type", "text/plain"}});
  });
  Client client = make_client();
  auto value = run([&]() -> asio::awaitable<std::optional<std::string>> {
    auto r = co_await client.send(Request::get(server.url()));
    if (!r) co_return std::nullopt;
    auto v = r->header("content-TYPE");
    // Copies the value into a string of its own, because the response it was looked up in is
    // destroyed when this coroutine ends.
    co_return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  });
  EXPECT_EQ(value, "text/plain");
}

TEST(HttpClient, SendsBodiesByteForByte) {
  LoopbackServer server([](Conn& c) { answer(c, 201, "Created", ""); });
  Client client = make_client();
  // The explicit length keeps the zero byte in the middle, where a plain C string would stop after
  // "a". Nine characters are spelled out, and the tenth byte is the terminating zero of the
  // literal.
  const std::string binary("a\0b\xff\xfe\r\n{}", 10);
  const std::string json =
      R"({"country":"XX","city":"Unknown","version":"1.14.1","source":"desktop"})";
  std::string big(5000, 'x');  // larger than the size at which a client might wait for 100-continue

  Outcome a = fetch(client, Request::post(server.url("/raw"), binary));
  Outcome b = fetch(client, Request::post(server.url("/json"), "").json(json));
  Outcome c =
      fetch(client, Request::post(server.url("/big"), big).header("Content-Type", "text/plain"));
  // Fills the members directly, in the order method, URL, headers and body, because the get and
  // post helpers do not produce a PUT.
  Outcome d = fetch(client, Request{"PUT", server.url("/put"), {}, "put-body", {}});
  for (const Outcome* o : {&a, &b, &c, &d}) {
    ASSERT_FALSE(o->error) << o->error->text();
    EXPECT_EQ(o->status, 201);
  }
  // Each fetch blocks until its exchange is over, so the recorded requests stand in the order a,
  // b, c, d and can be checked by index.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, binary);
  // libcurl adds a form content type to a POST by default. A raw body must go out without a type
  // that the caller did not choose.
  EXPECT_EQ(seen[0].header("Content-Type"), nullptr);
  EXPECT_EQ(seen[1].body, json);
  EXPECT_EQ(*seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, big);
  EXPECT_EQ(seen[3].method, "PUT");
  EXPECT_EQ(seen[3].body, "put-body");
  // An Expect header would make the client hold back the body until the server sends an interim
  // answer, which these handlers never do.
  for (const auto& r : seen) EXPECT_EQ(r.header("Expect"), nullptr) << r.target;
}

TEST(HttpClient, ReasonPhraseAsSentOrStandard) {
  LoopbackServer server([](Conn& c) {
    auto req = c.read_request();
    if (!req) return;
    // The custom phrase must come through as sent. The other answer has only a space after its
    // code, which leaves the phrase empty and makes the client supply the standard one for 451.
    if (req->target == "/custom")
      c.write("HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n");
    else
      c.write("HTTP/1.1 451 \r\nContent-Length: 0\r\n\r\n");
  });
  Client client = make_client();
  Outcome custom = fetch(client, Request::get(server.url("/custom")));
  Outcome bare = fetch(client, Request::get(server.url("/bare")));
  ASSERT_FALSE(custom.error);
  ASSERT_FALSE(bare.error);
  EXPECT_EQ(custom.status, 404);
  EXPECT_EQ(custom.reason, "Nope");
  EXPECT_EQ(bare.status, 451);
  EXPECT_EQ(bare.reason, "Unavailable For Legal Reasons");
}

TEST(HttpStatus, TextIsCodeAndStandardPhrase) {
  // The last two codes lie in valid ranges but have no standard phrase, so they show the
  // placeholder that follows the number.
  const std::pair<uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(HttpClient, UrlsInTheirFullTextForm) {
  LoopbackServer server([](Conn& c) { answer(c, 200, "OK", ""); });
  Client client = make_client();
  const std::string port = std::to_string(server.port());
  // Each pair is the URL as given and the URL as reported. An empty path becomes "/", scheme and
  // host turn to lower case while the path keeps its case, and bytes outside ASCII are
  // percent-encoded. The literal is split after \x9c because a hex escape takes in all hex digits
  // that follow, and the "be" of "ber" would be read as part of it.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/"},
      {"HTTP://LOCALHOST:" + port + "/A/b", "http://localhost:" + port + "/A/b"},
      {"http://127.0.0.1:" + port +
           "/v1/community/nodes/\xc3\x9c"
           "ber-1",
       "http://127.0.0.1:" + port + "/v1/community/nodes/%C3%9Cber-1"},
  };
  for (const auto& [in, want] : cases) {
    Outcome out = fetch(client, Request::get(in));
    ASSERT_FALSE(out.error) << in << ": " << out.error->text();
    EXPECT_EQ(out.url, want);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The encoded form is also what goes over the wire, not just what the response reports.
  EXPECT_EQ(seen[2].target, "/v1/community/nodes/%C3%9Cber-1");
}

TEST(HttpClient, BadRequestsAreBuilderErrors) {
  Client client = make_client();
  struct Case {
    Request request;
    std::string text;
  };
  // Nobody listens on this port, so a request that was sent in spite of its bad header or method
  // would come back as a refused connection and not as a builder error.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // The first three URLs are themselves rejected, so the error has no URL to name. In the others
  // the URL is fine and the fault lies in a header or in the method, so the text includes it.
  Case cases[] = {
      {Request::get("not a url"), "builder error"},
      {Request::get("ftp://127.0.0.1/file"), "builder error"},
      {Request::get("http://127.0.0.1/\r\nX: y"), "builder error"},
      {Request::get(url).header("Bad Name", "v"), "builder error for url (" + url + ")"},
      {Request::get(url).header("X-Split", "a\r\nInjected: 1"),
       "builder error for url (" + url + ")"},
      {Request{"GE T", url, {}, {}, {}}, "builder error for url (" + url + ")"},
  };
  for (auto& c : cases) {
    Outcome out = fetch(client, c.request);
    ASSERT_TRUE(out.error) << c.request.url;
    EXPECT_EQ(out.error->kind(), ErrorKind::Builder);
    EXPECT_EQ(out.error->text(), c.text);
    EXPECT_FALSE(out.error->is_connect());
  }
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
  Client client = make_client();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  Outcome out = fetch(client, Request::get(url));
  ASSERT_TRUE(out.error);
  // A connect failure has no kind of its own: it is a Request error with the connect flag set, and
  // the cause and the system's error number give the details.
  EXPECT_EQ(out.error->kind(), ErrorKind::Request);
  EXPECT_TRUE(out.error->is_connect());
  EXPECT_FALSE(out.error->is_timeout());
  EXPECT_EQ(out.error->cause(), Cause::Refused);
  EXPECT_EQ(out.error->os_error(), ECONNREFUSED);
  EXPECT_EQ(out.error->text(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, ResetsAreClassifiedByWhereTheyHappen) {
  // Part of a status line, then a reset: the connection was up.
  LoopbackServer mid_headers([](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-");
    // Gives the partial head time to reach the client before the reset, so that the failure falls
    // inside the response and not before it.
    c.wait(30ms);
    c.reset();
  });
  // A reset in answer to the TLS handshake: the connection never came up.
  LoopbackServer in_handshake([](Conn& c) {
    // This server has no certificate and reads nothing. The pause lets the client connect and
    // begin its handshake, so the reset meets it there.
    c.wait(30ms);
    c.reset();
  });
  Client client = make_client();
  Outcome a = fetch(client, Request::get(mid_headers.url()));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->kind(), ErrorKind::Request);
  EXPECT_FALSE(a.error->is_connect());
  EXPECT_FALSE(a.error->is_timeout());
  EXPECT_EQ(a.error->cause(), Cause::Reset);
  EXPECT_EQ(a.error->text(), "error sending request for url (" + mid_headers.url() + ")");

  const std::string tls_url = "https://127.0.0.1:" + std::to_string(in_handshake.port()) + "/";
  Outcome b = fetch(client, Request::get(tls_url));
  ASSERT_TRUE(b.error);
  // The TCP connection was made, but a handshake that breaks still counts as a connect failure,
  // unlike the reset in the middle of the headers above.
  EXPECT_TRUE(b.error->is_connect());
  EXPECT_EQ(b.error->cause(), Cause::Reset);
  EXPECT_EQ(b.error->text(), "error sending request for url (" + tls_url + ")");
}

TEST(HttpClient, PlainAnswerToTlsIsATlsFailure) {
  LoopbackServer server([](Conn& c) {
    // Plain text arrives where the client expects a TLS record. Keeping the socket open afterwards
    // matters: closing it at once could show up as a reset, and the cause would then be Reset
    // instead of Tls.
    c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    c.wait_peer_close(60s);
  });
  Client client = make_client();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  Outcome out = fetch(client, Request::get(url));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is_connect());
  EXPECT_EQ(out.error->cause(), Cause::Tls);
  EXPECT_EQ(out.error->text(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, StalledHeadersTimeOut) {
  // The server holds the answer until the client gives up.
  LoopbackServer server([](Conn& c) {
    if (c.read_request()) c.wait_peer_close(60s);
  });
  struct Case {
    std::optional<std::chrono::milliseconds> client_timeout, request_timeout;
  };
  // The limit of 300 ms comes from the request alone, from the client alone, and from the request
  // against a longer one of the client. All three must end in the same way.
  for (Case c : {Case{std::nullopt, 300ms}, Case{300ms, std::nullopt}, Case{30s, 300ms}}) {
    Client client = make_client({.timeout = c.client_timeout});
    Request req = Request::get(server.url("/stall"));
    req.timeout = c.request_timeout;
    Outcome out = fetch(client, req);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), ErrorKind::Request);
    EXPECT_TRUE(out.error->is_timeout());
    EXPECT_FALSE(out.error->is_connect());
    EXPECT_EQ(out.error->cause(), Cause::TimedOut);
    EXPECT_EQ(out.error->text(), "error sending request for url (" + server.url("/stall") + ")");
    // Leaves 10 ms of slack below the limit for differences in timer rounding. The lower bound
    // shows that the request really waited and did not fail early.
    EXPECT_GE(out.elapsed, 290ms);
    EXPECT_LT(out.elapsed, 10s);  // the 300 ms one, not the 30 s one nor none
  }
}

TEST(HttpClient, RequestTimeoutReplacesTheClients) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    // The answer comes after 400 ms, well past the client's 150 ms and well within the request's
    // 60 s. It can only succeed if the request's value replaces the client's; taking the shorter
    // of the two would fail.
    c.wait(400ms);
    c.write(response_text(200, "OK", "late"));
  });
  Client client = make_client({.timeout = 150ms});
  Outcome out = fetch(client, Request::get(server.url()).with_timeout(60s));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ((*out.body)->bytes, "late");
}

TEST(HttpClient, RequestTimeoutCoversTheBodyRead) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    // Promises 1000 bytes and delivers ten, so the head completes at once while the body can never
    // finish.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    c.wait_peer_close(60s);
  });
  Client client = make_client({.timeout = 30s});
  // Headers arrive at once; the body read then runs into the request's 400 ms.
  Outcome out = fetch(client, Request::get(server.url("/slow")).with_timeout(400ms));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.status, 200);
  // The head succeeded, so the outcome holds no error of its own and the time-out shows up only in
  // the result of the read.
  ASSERT_TRUE(out.body);
  ASSERT_FALSE(out.body->ok());
  const Error& e = out.body->error();
  EXPECT_EQ(e.kind(), ErrorKind::Body);
  EXPECT_TRUE(e.is_timeout());
  EXPECT_EQ(e.text(), "error reading response body for url (" + server.url("/slow") + ")");
  // The clock starts with the send and is not restarted for the body, so the whole exchange lasts
  // about 400 ms.
  EXPECT_GE(out.elapsed, 390ms);
  EXPECT_LT(out.elapsed, 10s);  // the request's 400 ms, not the client's 30 s

  // The same stall read as a whole document is a decoding failure that still says "time-out".
  auto all = run([&]() -> asio::awaitable<Result<std::string>> {
    auto r = co_await client.send(Request::get(server.url("/slow")).with_timeout(300ms));
    if (!r) co_return std::move(r).take_error();
    co_return co_await r->read_all(1 << 20);
  });
  ASSERT_FALSE(all.ok());
  // read_body reports the same stall as a Body error and read_all as a Decode error. Callers that
  // tell failures apart by kind have to allow for both, while is_timeout answers the same for
  // either.
  EXPECT_EQ(all.error().kind(), ErrorKind::Decode);
  EXPECT_TRUE(all.error().is_timeout());
  EXPECT_EQ(all.error().text(),
            "error decoding response body for url (" + server.url("/slow") + ")");
}

TEST(HttpClient, OversizedHeadFailsTheRequest) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\n");
    // Each line is 1012 bytes long: ten for the name and separator, a thousand of filler and two
    // for the line end. All thousand lines come to about 1 MB, and the loop stops earlier once a
    // write fails because the client has hung up.
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 1000 && c.write(line); ++i) {
    }
  });
  Client client = make_client({.timeout = 5s});
  Outcome out = fetch(client, Request::get(server.url()));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), ErrorKind::Request);
  // The connection was up and the server kept sending, so neither flag applies. The size of the
  // head alone ends the request.
  EXPECT_FALSE(out.error->is_connect());
  EXPECT_FALSE(out.error->is_timeout());
}

TEST(HttpClient, ReadAfterTheDeadlineFailsAtOnce) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    c.wait_peer_close(60s);
  });
  Client client = make_client({.timeout = 30s});
  auto late = run([&]() -> asio::awaitable<std::pair<Result<Body>, std::chrono::milliseconds>> {
    auto start = Clock::now();
    auto r = co_await client.send(Request::get(server.url()).with_timeout(300ms));
    if (!r) co_return std::pair{Result<Body>(std::move(r).take_error()), 0ms};
    // Waits for twice the request's limit between the head and the read, so the deadline passes
    // while nobody is reading. The timer suspends the coroutine without blocking its thread.
    asio::steady_timer pause(co_await asio::this_coro::executor, 600ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto body = co_await r->read_body(10'004);
    co_return std::pair{std::move(body), std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::now() - start)};
  });
  ASSERT_FALSE(late.first.ok());
  // The read must report the time-out that has already happened, although it starts only after the
  // deadline. The measured time includes the pause of 600 ms.
  EXPECT_TRUE(late.first.error().is_timeout());
  EXPECT_LT(late.second, 10s);  // not held until the client's 30 s
}

TEST(HttpClient, ResetDuringTheBodyFailsTheRead) {
  Event head_seen;  // the reset comes only once the client holds the head
  LoopbackServer server([&](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    // Without this wait the reset could overtake the head, and the send would fail instead of the
    // read.
    head_seen.wait();
    c.reset();
  });
  Client client = make_client({.timeout = 60s});
  auto body = run([&]() -> asio::awaitable<std::optional<Result<Body>>> {
    auto r = co_await client.send(Request::get(server.url()));
    // Comes before the check for an error, so the handler is released even when the send failed
    // and does not sit out its own deadline.
    head_seen.notify();
    // The empty optional keeps a failed send apart from a failed read, and the first assertion
    // after the run relies on that.
    if (!r) co_return std::nullopt;
    co_return co_await r->read_body(10'004);
  });
  ASSERT_TRUE(body);
  ASSERT_FALSE(body->ok());
  EXPECT_EQ(body->error().kind(), ErrorKind::Body);
  EXPECT_EQ(body->error().cause(), Cause::Reset);
  EXPECT_FALSE(body->error().is_timeout());
}

TEST(HttpClient, SlowBodyWithinTheLimitIsReadWhole) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      c.wait(60ms);  // slow, but far inside the client's limit
      // The chunk size is written in hex: 3e8 is 1000. Five chunks, filled with the letters a to
      // e, make 5000 bytes.
      c.write("3e8\r\n" + std::string(1000, static_cast<char>('a' + i)) + "\r\n");
    }
    c.write("0\r\n\r\n");
  });
  Client client = make_client({.timeout = 60s});
  Outcome out = fetch(client, Request::get(server.url()), 10'004);
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(out.body->ok()) << out.body->error().text();
  EXPECT_EQ((*out.body)->bytes.size(), 5000u);
  // The fifth chunk starts at offset 4000, so finding "eee" there shows that the chunks were
  // joined in order and that none of the framing got into the body.
  EXPECT_EQ((*out.body)->bytes.substr(4000, 3), "eee");
  EXPECT_FALSE((*out.body)->truncated);
}

TEST(HttpClient, BodyReadsAreBounded) {
  // 64 MiB, or 1024 writes of 64 KiB. That is far more than socket buffers usually hold, so the
  // handler cannot finish its writes unless the client keeps reading.
  constexpr size_t kHuge = 64u << 20;
  std::atomic<bool> write_failed{false};
  LoopbackServer server([&](Conn& c) {
    auto req = c.read_request();
    if (!req) return;
    if (req->target.starts_with("/exact/")) {
      // "/exact/" has seven characters, so what follows it is the body size: /exact/1001 answers
      // with 1001 bytes.
      c.write(response_text(200, "OK", std::string(std::stoul(req->target.substr(7)), 'e')));
      return;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHuge) + "\r\n\r\n");
    const std::string chunk(64 * 1024, 'z');
    for (size_t sent = 0; sent < kHuge; sent += chunk.size()) {
      if (!c.write(chunk)) {
        write_failed = true;
        return;
      }
    }
  });
  Client client = make_client({.timeout = 10s});

  Outcome probe = fetch(client, Request::get(server.url("/huge")), 10'004);
  ASSERT_TRUE(probe.body && probe.body->ok());
  EXPECT_EQ((*probe.body)->bytes.size(), 10'004u);
  // read_body treats its limit as a cut: it returns the first 10,004 bytes and sets the flag.
  // read_all, checked next, treats it as a maximum and fails when the body is longer.
  EXPECT_TRUE((*probe.body)->truncated);

  struct Case {
    size_t body, limit;
    bool ok;
  };
  // Exactly the limit, one byte over it, and an empty body, which is a success and not a missing
  // document.
  for (Case c : {Case{1000, 1000, true}, Case{1001, 1000, false}, Case{0, 1000, true}}) {
    auto all = run([&]() -> asio::awaitable<Result<std::string>> {
      auto r = co_await client.send(Request::get(server.url("/exact/" + std::to_string(c.body))));
      if (!r) co_return std::move(r).take_error();
      co_return co_await r->read_all(c.limit);
    });
    ASSERT_EQ(all.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(all->size(), c.body);
    } else {
      EXPECT_EQ(all.error().kind(), ErrorKind::Decode);
      EXPECT_EQ(all.error().cause(), Cause::TooLarge);
      // Only the case with 1001 bytes gets here, which is why its path can be written out.
      EXPECT_EQ(all.error().text(),
                "error decoding response body for url (" + server.url("/exact/1001") + ")");
    }
  }
  Outcome exact = fetch(client, Request::get(server.url("/exact/10004")), 10'004);
  ASSERT_TRUE(exact.body->ok());
  // A body that ends exactly at the limit is complete and must not be reported as cut, even though
  // the read stopped at the same count as it did for the huge one.
  EXPECT_FALSE((*exact.body)->truncated);

  // The huge body was never fetched in full: the client closed the connection instead.
  EXPECT_TRUE(wait_until([&] { return write_failed.load(); }));
}

TEST(HttpClient, DroppedResponseClosesTheConnection) {
  std::atomic<bool> closed{false};
  LoopbackServer server([&](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
    closed = c.wait_peer_close(60s);
  });
  Client client = make_client({.timeout = 60s});
  // The empty limit makes fetch drop the response with nearly all of its body still to come.
  Outcome out = fetch(client, Request::get(server.url()), std::nullopt);
  ASSERT_FALSE(out.error);
  // The handler notices the close on its own thread, possibly after fetch has returned, so the
  // flag is polled rather than read once.
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
  EXPECT_LT(out.elapsed, 10s);  // never waited for the rest of the body
}

TEST(HttpClient, BodyCanBeReadOnlyOnce) {
  LoopbackServer server([](Conn& c) { answer(c, 200, "OK", "once"); });
  Client client = make_client();
  auto second = run([&]() -> asio::awaitable<std::pair<std::string, bool>> {
    auto r = co_await client.send(Request::get(server.url()));
    if (!r) co_return std::pair<std::string, bool>{};
    auto first = co_await r->read_body(100);
    // The first read uses up the body. A second must report an error and not an empty success,
    // which would look like a response without content.
    auto again = co_await r->read_body(100);
    co_return std::pair{first.ok() ? first->bytes : "", again.ok()};
  });
  EXPECT_EQ(second.first, "once");
  EXPECT_FALSE(second.second);
}

// GoogleTest creates a new fixture for each test, so each one gets its own authority and
// certificate file. Nothing a test trusts carries over to the next.
class HttpsTest : public ::testing::Test {
 protected:
  TestCa ca_;
  // Members are initialized in the order of their declaration, and this one reads the certificate
  // from ca_, so it has to stay below it.
  std::string ca_file_ = write_temp_file("zz-http-ca", ca_.cert_pem());
  ~HttpsTest() override { std::remove(ca_file_.c_str()); }
};

TEST_F(HttpsTest, TrustsTheCaGivenAtConstruction) {
  // The certificate lists the name and the address separately, because a client that connects to
  // an IP literal checks it against the address entries and not against the DNS names.
  LoopbackServer server([](Conn& c) { answer(c, 200, "OK", "secure"); },
                        ca_.issue({"localhost"}, {"127.0.0.1"}));
  Client client = make_client({.extra_ca_file = ca_file_});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    Outcome out = fetch(client, Request::get(server.url("/", host)));
    ASSERT_FALSE(out.error) << out.error->text() << " " << out.error->detail();
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.version, "HTTP/1.1");
    EXPECT_EQ((*out.body)->bytes, "secure");
  }
}

TEST_F(HttpsTest, BadCertificatesAreCertificateFailures) {
  TestCa other("Some Other CA");
  // The name on this certificate is right and only its issuer is unknown. The next server has it
  // the other way round, with the known issuer and a foreign name, so each case fails for a single
  // reason.
  LoopbackServer untrusted([](Conn& c) { answer(c, 200, "OK", ""); }, other.issue({"localhost"}));
  LoopbackServer wrong_name([](Conn& c) { answer(c, 200, "OK", ""); }, ca_.issue({"other.test"}));
  Client trusting = make_client({.extra_ca_file = ca_file_});
  Client plain = make_client();
  struct Case {
    const Client* client;
    std::string url;
  };
  // The client without an extra authority is tried as well, which shows that certificates are
  // checked by default and not only once a CA file is given.
  for (const Case& c : {Case{&trusting, untrusted.url("/", "localhost")},
                        Case{&plain, untrusted.url("/", "localhost")},
                        Case{&trusting, wrong_name.url("/", "localhost")}}) {
    Outcome out = fetch(*c.client, Request::get(c.url));
    ASSERT_TRUE(out.error) << c.url;
    EXPECT_EQ(out.error->kind(), ErrorKind::Request);
    // Verification belongs to setting up the connection, so a rejected certificate counts as a
    // connect failure, and the text does not differ from that of other failed requests.
    EXPECT_TRUE(out.error->is_connect());
    EXPECT_EQ(out.error->cause(), Cause::Certificate);
    EXPECT_EQ(out.error->text(), "error sending request for url (" + c.url + ")");
  }
}

TEST_F(HttpsTest, UnreadableCaFileFailsTheBuild) {
  const std::string not_pem = write_temp_file("zz-http-notpem", "not a certificate");
  for (const std::string& path : {std::string("/nonexistent/ca.pem"), not_pem}) {
    // Calls build directly, because make_client would turn the expected error into an exception.
    // For the same reason the agent has to be given here.
    auto client = Client::build({.user_agent = kAgent, .extra_ca_file = path});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind(), ErrorKind::Builder);
    // No request exists yet, so the text has no URL to name.
    EXPECT_EQ(client.error().text(), "builder error");
  }
  std::remove(not_pem.c_str());
}

// Routes of a small site with redirects; records nothing itself (the server does).
void redirect_site(Conn& c, uint16_t port) {
  // Serves one request after another, so a client may reuse the connection for the next hop. The
  // loop ends when no further request can be read.
  while (auto req = c.read_request()) {
    const std::string& t = req->target;
    // The same server under a second name. To the client this is another host, so the hop from /b
    // to /c crosses hosts without a second server.
    std::string other = "http://localhost:" + std::to_string(port);
    // The full chain is /a, then /b by a relative target, then /c at localhost by an absolute one.
    // Paths without a rule, /c among them, echo the method and body they received, which shows
    // what survived the redirects.
    if (t == "/a")
      c.write(response_text(302, "Found", "moved", {{"Location", "/b"}}));
    else if (t == "/b")
      c.write(response_text(301, "Moved Permanently", "", {{"Location", other + "/c"}}));
    else if (t == "/see-other")
      c.write(response_text(303, "See Other", "", {{"Location", "/c"}}));
    else if (t == "/temporary")
      c.write(response_text(307, "Temporary Redirect", "", {{"Location", "/c"}}));
    else if (t == "/loop")
      c.write(response_text(302, "Found", "", {{"Location", "/loop"}}));
    else if (t == "/nowhere")
      c.write(response_text(302, "Found", "", {{"Location", "ftp://127.0.0.1/x"}}));
    else
      c.write(response_text(200, "OK", "done " + req->method + " " + req->body));
  }
}

TEST(HttpRedirects, FollowedToTheFinalResponse) {
  // The handler needs the port to build its absolute redirect, but the port is known only once the
  // server exists. It is therefore captured by reference and filled in before the first request is
  // sent.
  uint16_t port = 0;
  LoopbackServer server([&](Conn& c) { redirect_site(c, port); });
  port = server.port();
  Client client = make_client();
  Outcome out =
      fetch(client, Request::get(server.url("/a")).header("Authorization", "Bearer secret"));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.status, 200);
  // The response reports the URL of the last hop and not the one that was asked for.
  EXPECT_EQ(out.url, server.url("/c", "localhost"));
  EXPECT_EQ((*out.body)->bytes, "done GET ");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/a");
  EXPECT_EQ(seen[1].target, "/b");
  EXPECT_EQ(seen[2].target, "/c");
  // The credentials stay on their own host.
  ASSERT_NE(seen[1].header("Authorization"), nullptr);
  EXPECT_EQ(seen[2].header("Authorization"), nullptr);
  // Dropping the credentials must not take the other headers along: the agent is still sent after
  // the change of host.
  EXPECT_EQ(*seen[2].header("User-Agent"), kAgent);
}

// With pinned hosts the client never asks the system's resolver: a pinned name connects to its
// address (the Host header and the redirect's URL keep the name), an IP literal to itself, and a
// hop to any other name fails as a name lookup of that hop's URL, before any request of it.
TEST(HttpRedirects, PinnedHostsConnectWhereTheyAreToldOrFailAsLookups) {
  uint16_t port = 0;
  LoopbackServer server([&](Conn& c) { redirect_site(c, port); });
  port = server.port();
  Client client = make_client();
  // Names under .invalid are reserved and never resolve in the public DNS, so a successful answer
  // shows that the pinned address was used.
  const std::string pinned = "http://pinned.invalid:" + std::to_string(port);
  Outcome direct = fetch(
      client, Request::get(pinned + "/c").with_pinned_hosts({{"pinned.invalid", "127.0.0.1"}}));
  ASSERT_FALSE(direct.error) << direct.error->text();
  EXPECT_EQ((*direct.body)->bytes, "done GET ");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*server.requests()[0].header("Host"), "pinned.invalid:" + std::to_string(port));

  // /b sends the request on to localhost, which is not pinned (though the system knows it).
  Outcome away = fetch(
      client, Request::get(server.url("/a")).with_pinned_hosts({{"pinned.invalid", "127.0.0.1"}}));
  // The pin list is not empty, and that alone rules out the system's resolver for localhost. The
  // error names the URL of the hop that failed, not the one requested.
  ASSERT_TRUE(away.error);
  EXPECT_EQ(away.error->cause(), Cause::NameResolution);
  EXPECT_EQ(away.error->url(), server.url("/c", "localhost"));
  EXPECT_EQ(server.requests().size(), 3u);  // /c, then /a and /b: never /c at localhost

  Outcome pinned_too =
      fetch(client, Request::get(server.url("/a")).with_pinned_hosts({{"localhost", "127.0.0.1"}}));
  // The same chain succeeds once localhost is pinned, so the pins apply to redirect hops as well
  // as to the first URL.
  ASSERT_FALSE(pinned_too.error) << pinned_too.error->text();
  EXPECT_EQ(pinned_too.url, server.url("/c", "localhost"));
}

TEST(HttpRedirects, MethodAndBodyFollowTheStatus) {
  uint16_t port = 0;
  LoopbackServer server([&](Conn& c) { redirect_site(c, port); });
  port = server.port();
  Client client = make_client();
  // The call to json gives this request a content type, and the last check of the test needs that
  // to show that the header goes away with the body.
  Outcome see_other = fetch(client, Request::post(server.url("/see-other"), "payload").json("{}"));
  Outcome temporary = fetch(client, Request::post(server.url("/temporary"), "payload"));
  Outcome found = fetch(client, Request::post(server.url("/a"), "payload"));
  ASSERT_FALSE(see_other.error || temporary.error || found.error);
  // A 303 turns the POST into a GET without a body, and so does a 302 after a POST, as /a shows. A
  // 307 repeats both the method and the body.
  EXPECT_EQ((*see_other.body)->bytes, "done GET ");
  EXPECT_EQ((*temporary.body)->bytes, "done POST payload");
  EXPECT_EQ((*found.body)->bytes, "done GET ");
  auto seen = server.requests();
  // Two requests for /see-other, two for /temporary and three for the chain from /a. Index 1 is
  // therefore /c as reached from /see-other.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1].header("Content-Type"), nullptr);  // dropped with the body
}

TEST(HttpRedirects, LimitAndBadTargetsFailAsRedirectErrors) {
  uint16_t port = 0;
  LoopbackServer server([&](Conn& c) { redirect_site(c, port); });
  port = server.port();
  Client client = make_client({.redirects = Redirects::limited(3)});
  Outcome loop = fetch(client, Request::get(server.url("/loop")));
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(loop.error->kind(), ErrorKind::Redirect);
  EXPECT_FALSE(loop.error->is_connect());
  EXPECT_EQ(loop.error->text(), "error following redirect for url (" + server.url("/loop") + ")");
  EXPECT_EQ(server.requests().size(), 4u);  // the first request and three redirects

  // The target has a scheme that the client does not follow. This fails as a redirect error and
  // does not hand back the 302 as a normal response.
  Outcome nowhere = fetch(client, Request::get(server.url("/nowhere")));
  ASSERT_TRUE(nowhere.error);
  EXPECT_EQ(nowhere.error->kind(), ErrorKind::Redirect);
}

TEST(HttpRedirects, NotFollowedWhenTheClientSaysSo) {
  uint16_t port = 0;
  LoopbackServer server([&](Conn& c) { redirect_site(c, port); });
  port = server.port();
  Client client = make_client({.redirects = Redirects::none()});
  auto head = run([&]() -> asio::awaitable<std::tuple<uint16_t, std::string, std::string>> {
    auto r = co_await client.send(Request::get(server.url("/a")));
    if (!r) co_return std::tuple<uint16_t, std::string, std::string>{};
    auto location = r->header("Location");
    // Copies status, URL and target out of the response before it is destroyed with the coroutine.
    co_return std::tuple{r->status(), r->url(), std::string(location.value_or(""))};
  });
  // With redirects turned off the 302 is an ordinary successful response. Its Location comes back
  // as the server sent it, not resolved against the URL.
  EXPECT_EQ(std::get<0>(head), 302);
  EXPECT_EQ(std::get<1>(head), server.url("/a"));
  EXPECT_EQ(std::get<2>(head), "/b");
  EXPECT_EQ(server.requests().size(), 1u);
}

// One client serves both kinds of call: the request's own policy wins over the client's, either
// way, and a request without one keeps the client's.
TEST(HttpRedirects, TheRequestsPolicyReplacesTheClients) {
  uint16_t port = 0;
  LoopbackServer server([&](Conn& c) { redirect_site(c, port); });
  port = server.port();
  struct Case {
    Redirects client;
    std::optional<Redirects> request;
    uint16_t status;
    std::size_t requests;
  };
  // Every case asks for /a. Not following gives the 302 after one request, and following gives the
  // 200 after three. An empty optional leaves the choice to the client.
  const std::vector<Case> cases = {
      {Redirects::none(), std::nullopt, 302, 1},
      {Redirects::none(), Redirects{}, 200, 3},
      {Redirects{}, Redirects::none(), 302, 1},
      {Redirects{}, std::nullopt, 200, 3},
  };
  // The server's record grows over all cases, so each one is judged by the difference: with totals
  // of 1, 4, 5 and 8, the cases add 1, 3, 1 and 3.
  std::size_t before = 0;
  for (const auto& c : cases) {
    Client client = make_client({.redirects = c.client});
    auto request = Request::get(server.url("/a"));
    if (c.request) request.with_redirects(*c.request);
    auto status = run([&]() -> asio::awaitable<uint16_t> {
      auto r = co_await client.send(std::move(request));
      // Zero is no valid status, so a failed send cannot match any expected value.
      co_return r ? r->status() : 0;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    before = server.requests().size();
  }
}

TEST(HttpBinding, LoopbackInterfaceWorksAndMissingOneIsALocalFailure) {
  LoopbackServer server([](Conn& c) { answer(c, 200, "OK", "bound"); });
  Client bound = make_client({.interface = "lo"});
  Outcome out = fetch(bound, Request::get(server.url()));
  ASSERT_FALSE(out.error) << out.error->text() << " " << out.error->detail();
  EXPECT_EQ((*out.body)->bytes, "bound");

  // A name that no interface has is detected while the client is built, before any request. The
  // Bind cause separates it from other builder errors.
  auto missing = Client::build({.user_agent = kAgent, .interface = "zz-nothing0"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Builder);
  EXPECT_EQ(missing.error().cause(), Cause::Bind);
  EXPECT_EQ(missing.error().text(), "builder error");
}

TEST(HttpConcurrency, TwentyStalledRequestsRunAtOnce) {
  // No request is answered before all twenty are at the server: requests run one after
  // another would never all arrive.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool all_arrived = false;
  LoopbackServer server([&](Conn& c) {
    if (!c.read_request()) return;
    {
      std::unique_lock lk(m);
      // The twentieth handler wakes those that wait. The predicate then holds for all of them,
      // including any that start waiting late, because the count never goes down.
      if (++arrived == 20) cv.notify_all();
      // On expiry the handler still answers, so a client that sends one request at a time fails
      // the checks and does not hang the test.
      if (cv.wait_for(lk, 30s, [&] { return arrived >= 20; })) all_arrived = true;
    }
    c.write(response_text(200, "OK", "late"));
  });
  Client client = make_client({.timeout = 60s});
  asio::io_context io;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 20; ++i) {
    done.push_back(asio::co_spawn(
        io,
        [&client, &server, i]() -> asio::awaitable<bool> {
          // Each coroutine has its own copy of the index. A reference would outlive the loop
          // variable, since no coroutine runs before the loop has ended.
          auto r = co_await client.send(Request::get(server.url("/" + std::to_string(i))));
          if (!r) co_return false;
          auto body = co_await r->read_body(100);
          co_return body.ok() && body->bytes == "late";
        },
        asio::use_future));
  }
  // All twenty are queued before a thread enters run(), and both threads return once the last one
  // has completed. The futures read afterwards are therefore ready.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  for (auto& d : done) EXPECT_TRUE(d.get());
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(all_arrived) << arrived << " of 20 at once";
  }
  // Here the server gives its own count of simultaneous connections, independent of the counter
  // kept by the handlers.
  EXPECT_EQ(server.max_concurrent(), 20);
}

// The run time may stop and go away while a request is still in flight; the request's coroutine
// goes away with it, and the transport's later completion touches nothing of it.
TEST(HttpTransport, RunTimeMayEndWhileARequestIsPending) {
  Event arrived, given_up;
  LoopbackServer server([&](Conn& c) {
    if (!c.read_request()) return;
    arrived.notify();
    if (c.wait_peer_close(60s)) given_up.notify();  // the client's time-out ran out
  });
  // Long enough that the run time surely stops first, even on a loaded machine; short enough
  // that the transfer's own end is seen soon after.
  Client client = make_client({.timeout = 5s});
  // Shared, because the flag is written while the coroutine frame is being destroyed and read
  // after the io_context has gone.
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context io;
    // Lives in the coroutine's frame, so its destructor shows when that frame is destroyed, even
    // though the coroutine never gets past its wait.
    struct Guard {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Guard() { *flag = true; }
    };
    asio::co_spawn(
        io,
        [&client, &server, frame_gone]() -> asio::awaitable<void> {
          Guard guard{frame_gone};
          auto r = co_await client.send(Request::get(server.url()));
          ADD_FAILURE() << "resumed after its run time ended";
        },
        [](std::exception_ptr) {});
    std::thread runner([&] { io.run(); });
    // Makes sure that the request is in flight before the context is stopped. Stopping earlier
    // could end the test before the coroutine has sent anything.
    EXPECT_TRUE(arrived.wait());
    // Makes run() return with work still pending. The coroutine stays suspended, as the check
    // below the join shows, and its frame goes only when the io_context is destroyed at the end of
    // this block.
    io.stop();
    runner.join();
    EXPECT_FALSE(*frame_gone);
  }
  EXPECT_TRUE(*frame_gone);
  EXPECT_TRUE(given_up.wait());  // the transfer timed out with nobody to resume
  // The client still serves a run time of its own.
  Outcome out =
      fetch(client, Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_TRUE(out.error);
  // A refused connection is an answer from the transport itself, so it shows that the client still
  // works after a completion that had nobody to receive it.
  EXPECT_EQ(out.error->cause(), Cause::Refused);
}

// A request raced against another wait, as a task abort or a cancellation token does it: the
// request ends at once and its connection is closed. The other wait ends once the request is
// really waiting (at the server for /head, in its body for /body), however slowly it got there.
TEST(HttpTransport, CancellationEndsTheWaitAtOnce) {
  std::atomic<int> closed{0}, arrived{0};
  LoopbackServer server([&](Conn& c) {
    auto req = c.read_request();
    if (!req) return;
    if (req->target == "/body") c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    ++arrived;
    if (c.wait_peer_close(60s)) ++closed;
  });
  Client client = make_client({.timeout = 60s});
  using namespace asio::experimental::awaitable_operators;
  auto waits =
      run([&]() -> asio::awaitable<std::vector<std::pair<size_t, std::chrono::milliseconds>>> {
        std::vector<std::pair<size_t, std::chrono::milliseconds>> out;
        auto ex = co_await asio::this_coro::executor;
        for (const std::string path : {"/head", "/body"}) {
          // The count goes on over both paths, so the wait looks for a rise. For /head it goes
          // from 0 to 1, and for /body from 1 to 2.
          const int before = arrived.load();
          std::atomic<bool> in_body{false};
          // Yields true only for the Cancelled cause, after either the send or the read. If it
          // finishes first for whatever reason, it wins the race, and the index check at the end
          // of the test fails.
          auto request = [&]() -> asio::awaitable<bool> {
            auto r = co_await client.send(Request::get(server.url(path)));
            if (!r) co_return r.error().cause() == Cause::Cancelled;
            in_body = true;
            auto body = co_await r->read_body(10'000);
            co_return !body.ok() && body.error().cause() == Cause::Cancelled;
          };
          auto until_waiting = [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            // For /body the arrival at the server is not enough, because the client may still be
            // waiting for the head. The second condition holds the race open until the body read
            // is about to start.
            while (arrived.load() == before || (path == "/body" && !in_body)) {
              poll.expires_after(5ms);
              co_await poll.async_wait(asio::use_awaitable);
            }
          };
          const auto start = Clock::now();
          // The run time has two threads: the race runs on a strand, so that the cancellation is
          // never emitted while the request is between two of its waits on the other thread.
          auto race = [&]() -> asio::awaitable<std::variant<bool, std::monostate>> {
            // The operator cancels the side that loses and waits for it to finish before it
            // returns. The locals that both lambdas refer to must not go out of scope earlier.
            co_return co_await (request() || until_waiting());
          };
          auto strand = asio::make_strand(ex);  // named: no temporaries inside co_await (g++ 12)
          auto raced = race();
          auto winner = co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
          // Index 0 stands for the request and index 1 for the other wait. The time also includes
          // the winding up of the cancelled request, so a request that ignored the cancellation
          // would show here.
          out.emplace_back(winner.index(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - start));
        }
        co_return out;
      });
  ASSERT_EQ(waits.size(), 2u);
  for (size_t i = 0; i < waits.size(); ++i) {
    const auto& [index, elapsed] = waits[i];
    EXPECT_EQ(index, 1u) << (i ? "/body" : "/head");     // the other wait won
    EXPECT_LT(elapsed, 30s) << (i ? "/body" : "/head");  // and the request did not hold it up
  }
  // The handlers notice the closed connections a little after the race has ended. Both must see
  // it, which shows that cancelling also gives up the transfer and not only the wait.
  EXPECT_TRUE(wait_until([&] { return closed == 2; }));
  EXPECT_EQ(closed, 2);
}

TEST(HttpTransport, ResolvesNamesOffTheCallingThread) {
  // Asks only whether the capability is there; no name is looked up. A blocking lookup would hold
  // up the other requests that share its thread.
  EXPECT_TRUE(has_async_resolver());
}

TEST(HttpErrors, TransportCodesMapToKindsAndCauses) {
  struct Case {
    CURLcode code;
    int os_error;
    bool connected;
    ErrorKind kind;
    Cause cause;
    bool connect;
  };
  // The system's error number refines the cause: a failed TLS handshake with ECONNRESET is a
  // Reset, and without a number it is Tls. Whether the connection was up decides the connect flag
  // for read errors, so CURLE_RECV_ERROR with ECONNRESET appears with both values. Time-outs leave
  // the flag unset even if no connection was made.
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, false, ErrorKind::Request, Cause::TimedOut, false},
      {CURLE_OPERATION_TIMEDOUT, ETIMEDOUT, true, ErrorKind::Request, Cause::TimedOut, false},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, ErrorKind::Request, Cause::Refused, true},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, ErrorKind::Request, Cause::Unreachable, true},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, ErrorKind::Request, Cause::Unreachable, true},
      {CURLE_COULDNT_CONNECT, EPERM, false, ErrorKind::Request, Cause::Unreachable, true},
      {CURLE_COULDNT_CONNECT, ECONNRESET, false, ErrorKind::Request, Cause::Reset, true},
      {CURLE_COULDNT_CONNECT, 0, false, ErrorKind::Request, Cause::Other, true},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, ErrorKind::Request, Cause::NameResolution, true},
      {CURLE_INTERFACE_FAILED, ENODEV, false, ErrorKind::Request, Cause::Bind, true},
      {CURLE_PEER_FAILED_VERIFICATION, 0, false, ErrorKind::Request, Cause::Certificate, true},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, false, ErrorKind::Request, Cause::Reset, true},
      {CURLE_SSL_CONNECT_ERROR, 0, false, ErrorKind::Request, Cause::Tls, true},
      {CURLE_RECV_ERROR, ECONNRESET, true, ErrorKind::Request, Cause::Reset, false},
      {CURLE_RECV_ERROR, ECONNRESET, false, ErrorKind::Request, Cause::Reset, true},
      {CURLE_SEND_ERROR, EPIPE, true, ErrorKind::Request, Cause::Reset, false},
      {CURLE_GOT_NOTHING, 0, true, ErrorKind::Request, Cause::Other, false},
      {CURLE_TOO_MANY_REDIRECTS, 0, true, ErrorKind::Redirect, Cause::Other, false},
      {CURLE_URL_MALFORMAT, 0, false, ErrorKind::Builder, Cause::Other, false},
      {CURLE_WRITE_ERROR, 0, true, ErrorKind::Request, Cause::Other, false},
  };
  for (const Case& c : cases) {
    Classified got = classify(c.code, c.os_error, c.connected);
    // The messages carry curl's own text for the code, because the loop would otherwise not show
    // which row failed.
    EXPECT_EQ(got.kind, c.kind) << curl_easy_strerror(c.code);
    EXPECT_EQ(got.cause, c.cause) << curl_easy_strerror(c.code) << " errno " << c.os_error;
    EXPECT_EQ(got.connect, c.connect) << curl_easy_strerror(c.code) << " connected " << c.connected;
  }
  // A time-out is never also a connect failure, whatever the phase.
  Error timeout = Error(ErrorKind::Request, "http://x/", Cause::TimedOut).with_connect(false);
  EXPECT_TRUE(timeout.is_timeout());
  EXPECT_EQ(timeout.text(), "error sending request for url (http://x/)");
}

}  // namespace
