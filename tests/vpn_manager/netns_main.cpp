// The VPN manager's tests change routes, rules and TUN devices for real, so as root each test
// process first moves into a network namespace of its own and deletes it afterwards; the
// machine's own namespace is never touched. Without root the tests that need it skip.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/vpn_manager/host.h"

namespace {

// Namespaces of earlier runs whose process is gone.
void sweep_stale() {
  const auto list = zz::testing::run({"ip", "netns", "list"});
  size_t pos = 0;
  while (pos < list.output.size()) {
    const size_t nl = list.output.find('\n', pos);
    const std::string line = list.output.substr(pos, nl - pos);
    pos = nl == std::string::npos ? list.output.size() : nl + 1;
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(zz::testing::kNsPrefix, 0) != 0) continue;
    std::string digits = name.substr(std::strlen(zz::testing::kNsPrefix));
    if (!digits.empty() && digits.back() == 's') digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH)
      zz::testing::delete_netns(name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing && geteuid() == 0 && !getenv("ZZ_VPN_NETNS") && zz::testing::have("ip")) {
    sweep_stale();
    const std::string ns = zz::testing::kNsPrefix + std::to_string(getpid());
    if (zz::testing::run({"ip", "netns", "add", ns}).status != 0) {
      fprintf(stderr, "cannot create network namespace %s\n", ns.c_str());
      return 1;
    }
    zz::testing::run({"ip", "-n", ns, "link", "set", "lo", "up"});
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    setenv("ZZ_VPN_NETNS", ns.c_str(), 1);
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> words{"ip", "netns", "exec", ns, self};
      for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
      std::vector<char*> args;
      for (auto& w : words) args.push_back(w.data());
      args.push_back(nullptr);
      execvp("ip", args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    zz::testing::delete_netns(ns + "s");
    zz::testing::delete_netns(ns);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
