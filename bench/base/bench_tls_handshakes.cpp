// Twenty HTTPS requests at once, each on a fresh connection, to a loopback server whose
// certificate an extra CA file vouches for: the node's client beside two plain libcurl multi
// runs of the same requests in the same run. "per-connection bundle" is libcurl loading the
// system's bundle into every connection and adding the extra CA through the TLS callback;
// "extra CA only" loads just the one-certificate file per connection, the floor of a handshake
// here. Prints the median wall time of each over the rounds and the ratios.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "tests/base_http/loopback_server.h"
#include "tests/base_http/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
int kParallel = 20;
constexpr int kRounds = 7;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double ours(const std::string& url, const std::string& ca_file) {
  base::http::ClientOptions o;
  o.user_agent = "bench";
  o.timeout = std::chrono::seconds(60);
  o.extra_ca_file = ca_file;
  auto t0 = Clock::now();
  auto client = base::http::Client::build(o);  // a fresh pool: every request connects anew
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    std::exit(1);
  }
  asio::io_context io;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kParallel; ++i) {
    done.push_back(asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          auto r = co_await client->send(base::http::Request::get(url));
          if (!r) co_return false;
          auto body = co_await r->read_body(100);
          co_return body.ok() && r->status() == 200;
        },
        asio::use_future));
  }
  io.run();
  for (auto& d : done)
    if (!d.get()) {
      std::fprintf(stderr, "a request failed\n");
      std::exit(1);
    }
  return ms_since(t0);
}

CURLcode add_extra(CURL*, void* ctx, void* user) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx)), static_cast<X509*>(user));
  ERR_clear_error();  // a repeated add leaves an error the handshake would take as its own
  return CURLE_OK;
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// libcurl alone: with_bundle adds the extra certificate to the system's bundle for each
// connection, as the transport does by itself; otherwise only the CA file is loaded.
double plain_curl(const std::string& url, const std::string& ca_file, X509* ca, bool with_bundle) {
  auto t0 = Clock::now();
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  for (int i = 0; i < kParallel; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    if (with_bundle) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, ca);
    } else {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    long code = 0;
    curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    if (m->data.result != CURLE_OK || code != 200) {
      std::fprintf(stderr, "plain request failed: %s\n", curl_easy_strerror(m->data.result));
      std::exit(1);
    }
  }
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  return ms_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kParallel = std::atoi(argv[1]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test_http::TestCa ca;
  test_http::LoopbackServer server(
      [](test_http::Conn& c) {
        if (!c.read_request()) return;
        c.write(test_http::response_text(200, "OK", "ok", {{"Connection", "close"}}));
      },
      ca.issue({"localhost"}, {"127.0.0.1"}));
  const std::string ca_file = test_http::write_temp_file("bench-ca", ca.cert_pem());
  const std::string ca_pem = ca.cert_pem();
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca_cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca_cert == nullptr) return 1;
  const std::string url = server.url("/");

  std::vector<double> a, b, c;
  for (int round = 0; round < kRounds; ++round) {
    a.push_back(ours(url, ca_file));
    b.push_back(plain_curl(url, ca_file, ca_cert, true));
    c.push_back(plain_curl(url, ca_file, ca_cert, false));
  }
  const double ours_ms = median(a), bundle_ms = median(b), floor_ms = median(c);
  std::printf("%d parallel fresh HTTPS requests, median of %d rounds:\n", kParallel, kRounds);
  std::printf("  ours (extra CA file)        %8.1f ms\n", ours_ms);
  std::printf("  libcurl per-connection bundle %6.1f ms\n", bundle_ms);
  std::printf("  libcurl extra CA only       %8.1f ms\n", floor_ms);
  std::printf("ours / per-connection bundle: %.2f\n", ours_ms / bundle_ms);
  std::printf("ours / extra CA only:         %.2f\n", ours_ms / floor_ms);
  X509_free(ca_cert);
  std::remove(ca_file.c_str());
  curl_global_cleanup();
}
