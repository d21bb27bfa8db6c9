/*
 * Runs one child program to its end and returns its exit status and both outputs. run_process
 * connects the child to two pipes, starts it, drains the pipes and then reaps it. Pipe closes what
 * is still open on every return path.
 */
#include "src/vpn/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/unicode/unicode.h"

extern char** environ;

namespace zz::vpn::platform {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

base::Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::err(base::fs::os_error_text(EINVAL));
  Pipe out, err;
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0)
    return base::err(base::fs::os_error_text(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::err(base::fs::os_error_text(rc));
  // While the parent held a write end, read would never report end of file and the loop below
  // would not finish.
  out.close_end(1);
  err.close_end(1);

  std::string bytes[2];
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are watched at once: reading one to its end first could hang when the child blocks
  // on the other, full one.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bytes[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores a negative descriptor, so the finished pipe keeps its place and i still
        // matches bytes[i]. Pipe closes the descriptor itself.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::err(base::fs::os_error_text(errno));
  }
  ProcessOutput r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Decoded only when complete: a character split between two reads would otherwise be taken as
  // malformed.
  r.out = base::unicode::to_valid_utf8_lossy(bytes[0]);
  r.err = base::unicode::to_valid_utf8_lossy(bytes[1]);
  return r;
}

}  // namespace zz::vpn::platform
