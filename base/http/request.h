#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::http {

struct Redirects {
  bool follow = true;
  int max = 10;  // redirects followed before the request fails

  static Redirects none() { return Redirects{false, 0}; }
  static Redirects limited(int n) { return Redirects{true, n}; }
};

// One header line: name and value, sent in the order given.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent byte for byte; empty means no body
  // Replaces the client's overall time-out for this request; runs from the start of the
  // connection to the end of the body read.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the client's redirect policy for this request.
  std::optional<Redirects> redirects = std::nullopt;
  // When set, no hop's host name is looked up by the system: a host named here (lower case)
  // connects to its address, an IP literal to itself, and any other host fails the request as
  // a name-lookup failure of that hop's URL, so that the caller can resolve it its own way.
  std::optional<std::map<std::string, std::string>> pinned_hosts = std::nullopt;

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}, {}}; }
  static Request post(std::string url, std::string body) {
    return Request{"POST", std::move(url), {}, std::move(body), {}};
  }
  static Request del(std::string url) { return Request{"DELETE", std::move(url), {}, {}, {}}; }

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The exact bytes of a JSON document, sent with "Content-Type" "application/json".
  Request& json(std::string document) {
    body = std::move(document);
    return header("Content-Type", "application/json");
  }
  Request& with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
  }
  Request& with_redirects(Redirects policy) {
    redirects = policy;
    return *this;
  }
  Request& with_pinned_hosts(std::map<std::string, std::string> hosts) {
    pinned_hosts = std::move(hosts);
    return *this;
  }
};

}  // namespace base::http
