#include "src/update/installer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zz::update {

base::Result<void> run_with_pkexec(const std::vector<std::string>& argv) {
  std::vector<std::string> words = {"pkexec"};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, "pkexec", nullptr, nullptr, args.data(), environ); rc != 0)
    return base::err(std::string("pkexec could not be started: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return base::err(std::string("waiting for pkexec: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(status))
    return base::err("the elevated command ended by signal " + std::to_string(WTERMSIG(status)));
  const int code = WEXITSTATUS(status);
  // pkexec's own codes: the prompt was dismissed (126), or authorization was refused (127).
  // The page knows this text.
  if (code == 126 || code == 127)
    return base::err("the administrator prompt was refused (pkexec status " + std::to_string(code) +
                     ")");
  if (code != 0)
    return base::err("the elevated command failed with status " + std::to_string(code));
  return {};
}

base::Result<void> DebInstaller::install(const shell::update::SealedPackage& package) {
  // The path is one argument after "--": it can never become an option or shell text.
  return run_({"dpkg", "-i", "--", package.path()});
}

}  // namespace zz::update
