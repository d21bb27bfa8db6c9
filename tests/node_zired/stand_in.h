#pragma once
// Starts one of the Node.js stand-ins (service or censor) as a child process, reads the JSON
// line it prints once it listens, and stops it at the end of the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/json/json.h"

namespace zz::testing {

class StandIn {
 public:
  // script: path relative to the source tree, e.g. "tests/censor/server.js".
  explicit StandIn(const std::string& script, std::vector<std::string> args = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
      dup2(out[1], 1);
      std::vector<std::string> argv_s = {"node", std::string(ZZ_SOURCE_DIR) + "/" + script};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    auto v = base::json::parse(line, base::json::Order::sorted);
    if (!v || !v->is_object()) {
      stop();
      throw std::runtime_error("stand-in did not start: " + script + " printed \"" + line + "\"");
    }
    info_ = std::move(*v);
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const base::json::Value& info() const { return info_; }
  std::uint16_t port(std::string_view name) const {
    const auto* p = info_.find(name);
    return p && p->if_u64() ? static_cast<std::uint16_t>(*p->if_u64()) : 0;
  }
  std::string text(std::string_view name) const {
    const auto* p = info_.find(name);
    return p && p->if_string() ? *p->if_string() : std::string();
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  base::json::Value info_;
};

// An HTTP client as the tests use one against a stand-in: the node's user agent, 30 seconds for
// each request, and the stand-in's CA file when it serves TLS.
inline auto test_client(std::optional<std::string> extra_ca_file = std::nullopt) {
  base::http::ClientOptions o;
  o.user_agent = "ZiveveZired/1.14.1 (Desktop; test)";
  o.timeout = std::chrono::seconds(30);
  o.extra_ca_file = std::move(extra_ca_file);
  return base::http::Client::build(std::move(o));
}

}  // namespace zz::testing
