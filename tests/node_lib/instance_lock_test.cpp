// The lock that keeps a second node from the configuration directory of the first.
#include "src/lib/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zz::lib {
namespace {

namespace fs = std::filesystem;
using State = InstanceLock::State;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zz-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "config" / "ziveve";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The state a process of its own finds the lock in.
  State state_in_child() {
    pid_t pid = fork();
    if (pid == 0) _exit(static_cast<int>(InstanceLock::acquire(dir_).state()));
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<State>(WEXITSTATUS(status));
  }

  fs::path root_, dir_;
};

TEST_F(InstanceLockTest, TheFirstHoldsItUntilItGoes) {
  {
    auto first = InstanceLock::acquire(dir_);  // the directory is made on the way
    ASSERT_EQ(first.state(), State::acquired) << first.error();
    EXPECT_EQ(first.path(), dir_ / "instance.lock");
    EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(state_in_child(), State::held);
    EXPECT_EQ(InstanceLock::acquire(dir_).state(), State::held);  // also from this process
    auto moved = std::move(first);
    EXPECT_EQ(state_in_child(), State::held);
  }
  EXPECT_EQ(state_in_child(), State::acquired);
}

TEST_F(InstanceLockTest, AKilledHolderLeavesItFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto lock = InstanceLock::acquire(dir_);
    char c = lock.state() == State::acquired ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(InstanceLock::acquire(dir_).state(), State::held);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(InstanceLock::acquire(dir_).state(), State::acquired);
  close(ready[0]);
  close(ready[1]);
}

// A restart executes the program anew in the same process, and a child it starts (a script,
// the opener) must not keep the lock of a node that has ended.
TEST_F(InstanceLockTest, NotPassedAcrossExec) {
  std::optional<InstanceLock> lock(InstanceLock::acquire(dir_));
  ASSERT_EQ(lock->state(), State::acquired);
  int exec_seen[2];  // closed on exec: end of file once the child runs the new program
  ASSERT_EQ(pipe2(exec_seen, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(exec_seen[1]);
  char c;
  ASSERT_EQ(read(exec_seen[0], &c, 1), 0);
  close(exec_seen[0]);
  lock.reset();
  EXPECT_EQ(InstanceLock::acquire(dir_).state(), State::acquired);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(InstanceLockTest, UnavailableSaysWhy) {
  fs::create_directories(root_);
  std::ofstream(root_ / "config") << "a file where the directory should be";
  auto lock = InstanceLock::acquire(dir_);
  EXPECT_EQ(lock.state(), State::unavailable);
  EXPECT_NE(lock.error().find("(os error"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace zz::lib
