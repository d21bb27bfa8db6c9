// The real program: a start-up that cannot build its context, and a second launch that hands
// over to the running instance. The running program is kept inside a network namespace of its
// own, so nothing it tries to reach leaves the machine.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path temp_dir() {
  char tmpl[] = "/tmp/zz-e2e-XXXXXX";
  return mkdtemp(tmpl);
}

// Runs argv with the environment additions, stdout and stderr to files; the exit status.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& out, bool new_netns = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (new_netns) {
      if (unshare(CLONE_NEWNET) != 0) _exit(120);
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      ioctl(s, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags |= IFF_UP;
      if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(121);
      close(s);
    }
    for (const auto& e : env) putenv(strdup(e.c_str()));
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    if (!f) _exit(122);
    dup2(fileno(stdout), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Program, ContextThatCannotBeBuiltEndsWith101) {
  const fs::path home = temp_dir();
  const fs::path out = home / "out.txt";
  int rc = run({ZZ_NODOC_PROGRAM}, {"HOME=" + home.string()}, out);
  EXPECT_EQ(rc, 101);
  EXPECT_EQ(read_file(out), "the generated Shell `Context` panicked during creation\n");
  fs::remove_all(home);
}

TEST(Program, SecondLaunchHandsOverToTheRunningOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  const fs::path home = temp_dir();
  const std::string shot = std::string(ZZ_ARTIFACTS) + "/popup.png";
  fs::create_directories(ZZ_ARTIFACTS);
  fs::remove(shot);
  // Inside one namespace: the display, the session bus, the first instance, the second launch.
  const std::string script = R"(
    set -u
    "$BIN" > "$H/first.log" 2>&1 & first=$!
    for i in $(seq 600); do grep -q "first paint" "$H/first.log" && break; sleep 0.1; done
    # The first paint reaches the screen a moment later, longer on a loaded machine: a screen
    # still one colour compresses to a few hundred bytes, so shoot again until it is not.
    for i in $(seq 600); do
      import -window root "$SHOT" && size=$(stat -c %s "$SHOT") && [ $size -gt 1000 ] && break
      sleep 0.1
    done
    "$BIN" > "$H/second.log" 2>&1; echo $? > "$H/second.rc"
    for i in $(seq 300); do grep -q "Second instance detected" "$H/first.log" && break; sleep 0.1; done
    kill $first; wait $first 2>/dev/null
    true)";
  const int rc =
      run({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--", "bash", "-c",
           script},
          {"HOME=" + home.string(), "H=" + home.string(), "BIN=" + std::string(ZZ_PROGRAM),
           "SHOT=" + shot, "XDG_RUNTIME_DIR=" + home.string(), "NO_AT_BRIDGE=1",
           "SPDLOG_LEVEL=info", "LANG=C.UTF-8"},
          home / "session.log", /*new_netns=*/true);
  ASSERT_EQ(rc, 0) << read_file(home / "session.log");
  const std::string first = read_file(home / "first.log");
  EXPECT_NE(first.find("Showing popup window on startup"), std::string::npos) << first;
  EXPECT_NE(first.find("No existing config, registering new node..."), std::string::npos) << first;
  EXPECT_NE(first.find("Failed to register node: "), std::string::npos) << first;
  const auto handover = first.find("Second instance detected, focusing existing window");
  ASSERT_NE(handover, std::string::npos) << first;
  // The popup is placed and shown again after the hand-over.
  EXPECT_NE(first.find("Tray position not set yet, centering popup on screen", handover),
            std::string::npos);
  EXPECT_EQ(read_file(home / "second.rc"), "0\n");
  EXPECT_EQ(read_file(home / "second.log"), "");
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);
  fs::remove_all(home);
}

}  // namespace

namespace {

// Without a session bus there is no single-instance name to hand over to: the lock in the
// configuration directory turns the second launch away before it touches the first one's files.
TEST(Program, WithoutASessionBusASecondLaunchIsTurnedAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  const fs::path home = temp_dir();
  const std::string script = R"(
    set -u
    "$BIN" > "$H/first.log" 2>&1 & first=$!
    for i in $(seq 600); do grep -q "Showing popup window on startup" "$H/first.log" && break; sleep 0.1; done
    "$BIN" > "$H/second.log" 2>&1; echo $? > "$H/second.rc"
    kill $first; wait $first 2>/dev/null
    true)";
  const int rc =
      run({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "bash", "-c", script},
          {"HOME=" + home.string(), "H=" + home.string(), "BIN=" + std::string(ZZ_PROGRAM),
           "XDG_RUNTIME_DIR=" + home.string(), "NO_AT_BRIDGE=1", "SPDLOG_LEVEL=info",
           "LANG=C.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()},
          home / "session.log", /*new_netns=*/true);
  ASSERT_EQ(rc, 0) << read_file(home / "session.log");
  const std::string first = read_file(home / "first.log");
  EXPECT_NE(first.find("Showing popup window on startup"), std::string::npos) << first;
  const std::string second = read_file(home / "second.log");
  EXPECT_EQ(read_file(home / "second.rc"), "1\n") << second;
  EXPECT_NE(second.find("Another instance of Ziveve Zired is running (it holds \"" +
                        (home / ".ziveve" / "instance.lock").string() + "\"); exiting."),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find("registering new node"), std::string::npos) << second;
  fs::remove_all(home);
}

}  // namespace
