#pragma once
// Network namespaces that a test makes for itself, and commands run inside them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zz::testing {

struct Run {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv (looked up on PATH) without a shell and waits for it.
inline Run run(const std::vector<std::string>& argv) {
  // Built before the fork: the child of a process with threads may not allocate (another
  // thread may have held the allocator's lock at the fork, and the child would wait forever).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  Run r;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
    r.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Starts argv in the background; returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;  // before the fork, as in run()
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs f on a fresh thread that has joined the named namespace; everything f opens (sockets,
// TUN attachments) belongs to that namespace.
template <class F>
void in_netns(const std::string& ns, F f) {
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      // Say which namespace could not be entered before the test process ends.
      std::fprintf(stderr, "cannot enter network namespace %s: %s\n", ns.c_str(),
                   std::strerror(errno));
      std::abort();
    }
    close(fd);
    f();
  });
  t.join();
}

inline bool have(const char* tool) {
  return run({"sh", "-c", std::string("command -v ") + tool}).status == 0;
}

}  // namespace zz::testing
