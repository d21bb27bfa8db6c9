/*
 * Exercises base::fs on the real file system: making directories, plain and private writes,
 * bounded reads, removal and moving entries aside. Tests that need files use the TempDir fixture,
 * which gives each one a fresh directory under /tmp and deletes it afterwards; EnvGuard likewise
 * puts an environment variable back. Many failures are compared as exact text, so the wording and
 * Linux's errno numbers are part of what callers may rely on.
 */
#include "base/fs/fs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

namespace fs = base::fs;
using fs::Path;

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array.
    char tmpl[] = "/tmp/zz_fs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Uses a plain stream so that writes are not checked by the library under test. A file that
  // cannot be opened reads as empty.
  std::string slurp(const Path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  unsigned mode_of(const Path& p) {
    struct stat st;
    // lstat reports a symbolic link itself, not its target; the mask then drops the file type and
    // keeps the permission and special bits.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  Path dir_;
};

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied, because the test's own setenv may invalidate getenv's pointer.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was missing is removed again, since unset and empty are different states.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FsErrors, OsErrorText) {
  EXPECT_EQ(fs::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fs::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(fs::os_error_text(EIO), "Input/output error (os error 5)");
}

TEST(FsHome, HomeThenAccountDatabase) {
  // Declared before HOME is touched, so that it is restored even when an ASSERT leaves the test
  // early.
  EnvGuard g("HOME");
  setenv("HOME", "/srv/somebody", 1);
  EXPECT_EQ(fs::home_dir(), Path("/srv/somebody"));
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  setenv("HOME", "", 1);  // empty counts as unset
  EXPECT_EQ(fs::home_dir(), Path(pw->pw_dir));
  unsetenv("HOME");
  EXPECT_EQ(fs::home_dir(), Path(pw->pw_dir));
}

TEST_F(TempDir, CreateDirsMakesParentsAndAcceptsExisting) {
  Path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_dirs(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Each directory it made is the user's alone; one that was there keeps its mode.
  for (const Path& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    EXPECT_EQ(std::filesystem::status(p).permissions(), std::filesystem::perms::owner_all) << p;
  }
  // 0755 differs from the owner-only mode of a new directory, so a second call that reset the mode
  // would show.
  std::filesystem::permissions(deep, std::filesystem::perms(0755));
  EXPECT_TRUE(fs::create_dirs(deep).ok());
  EXPECT_EQ(std::filesystem::status(deep).permissions(), std::filesystem::perms(0755));
  ASSERT_TRUE(fs::write_file(dir_ / "file", "x").ok());
  // A regular file stands where a parent directory is needed.
  auto r = fs::create_dirs(dir_ / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(TempDir, SecretWriteIsPrivateAtomicAndLeavesNoTemp) {
  Path target = dir_ / "node.json", temp = dir_ / "node.tmp";
  ASSERT_TRUE(fs::write_file(target, "old").ok());
  ::chmod(target.c_str(), 0644);
  // A stale world-readable temp from an earlier crash must not keep its mode.
  ASSERT_TRUE(fs::write_file(temp, "stale temp, longer than the new text").ok());
  ::chmod(temp.c_str(), 0644);
  // Neither the target's 0644 nor the temp's longer text may survive; a temp opened without being
  // emptied would leave its tail behind the new text.
  ASSERT_TRUE(fs::write_secret(target, temp, "{\n  \"a\": \"b\"\n}").ok());
  EXPECT_EQ(slurp(target), "{\n  \"a\": \"b\"\n}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

// The temp name is already a link to victim. Opening it for writing would put the secret into
// victim, and renaming it would leave a link at target; the checks below rule out both.
TEST_F(TempDir, SecretWriteDoesNotFollowAPlantedLink) {
  Path target = dir_ / "agent.json", temp = dir_ / "agent.tmp", victim = dir_ / "victim";
  ASSERT_TRUE(fs::write_file(victim, "keep me").ok());
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(fs::write_secret(target, temp, "secret").ok());
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST_F(TempDir, SecretWriteFailuresNameTheReason) {
  // The rename cannot replace a non-empty directory: the temp stays, the target is untouched.
  Path target = dir_ / "busy", temp = dir_ / "busy.tmp";
  ASSERT_TRUE(fs::create_dirs(target / "inside").ok());
  auto r = fs::write_secret(target, temp, "data");
  ASSERT_FALSE(r.ok());
  // rename refuses to put a file over a directory, and its own error reaches the caller.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  // No directory to create the temp in.
  auto w = fs::write_new_private(dir_ / "missing" / "x.tmp", "data");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
}

TEST_F(TempDir, PlainWriteReplacesInPlace) {
  Path p = dir_ / "pending_results.json";
  ASSERT_TRUE(fs::write_file(p, "a much longer first text").ok());
  // The second text is shorter on purpose: without truncation the end of the first would remain.
  // The empty text then has to empty the file, not count as nothing to write.
  ASSERT_TRUE(fs::write_file(p, "short").ok());
  EXPECT_EQ(slurp(p), "short");
  ASSERT_TRUE(fs::write_file(p, "").ok());
  EXPECT_EQ(slurp(p), "");
}

TEST_F(TempDir, ReadsAreBoundedAndTextIsChecked) {
  Path p = dir_ / "f";
  ASSERT_TRUE(fs::write_file(p, std::string(100, 'x')).ok());
  // The limit is inclusive: 100 bytes pass with 100 and fail with 99. An oversized file is an
  // error, never a shortened result.
  auto whole = fs::read_file(p, 100);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 100u);
  auto over = fs::read_file(p, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "file is larger than 99 bytes");

  // 0xc3 0xa9 is a complete two-byte sequence. The lone 0xe9 further down announces three bytes
  // with none following, so read_text refuses it while read_file, which does not look at the
  // content, accepts it.
  ASSERT_TRUE(fs::write_file(p, "caf\xc3\xa9").ok());
  EXPECT_EQ(*fs::read_text(p), "caf\xc3\xa9");
  ASSERT_TRUE(fs::write_file(p, "caf\xe9").ok());
  auto bad = fs::read_text(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(fs::read_file(p).ok());  // bytes are fine

  auto missing = fs::read_file(dir_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto is_dir = fs::read_file(dir_);
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error(), "Is a directory (os error 21)");
}

TEST_F(TempDir, ExistsRemoveAndPermissions) {
  Path p = dir_ / "wg0.conf";
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(fs::write_file(p, "x").ok());
  EXPECT_TRUE(fs::exists(p));
  ASSERT_TRUE(fs::set_permissions(p, 0600).ok());
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(fs::remove_file(p).ok());
  EXPECT_FALSE(fs::exists(p));
  // Removing what is not there is an error, so a caller that does not mind has to allow for it.
  auto again = fs::remove_file(p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::remove_file(dir_).ok());  // not for directories
  // p was removed above, so there is nothing to change the mode of.
  EXPECT_FALSE(fs::set_permissions(p, 0600).ok());
}

TEST_F(TempDir, OnlyRegularFilesAreReadAndNothingBlocks) {
  // A FIFO with no writer would block a plain open for ever; a device would be read as a file.
  const Path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = fs::read_file(fifo);
  ASSERT_FALSE(r.ok());
  // This refusal names the path and the kind of entry, unlike the system error texts, which carry
  // only the reason.
  EXPECT_EQ(r.error(), fifo.string() + " is a FIFO, not a regular file");
  EXPECT_EQ(fs::kind_of(fifo), "FIFO");

  // /dev/zero never ends, so a reader that went by end of file would not finish.
  auto dev = fs::read_text("/dev/zero");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error(), "/dev/zero is a character device, not a regular file");

  // Through a symbolic link the target counts.
  const Path link = dir_ / "link";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  EXPECT_FALSE(fs::read_file(link).ok());
  ASSERT_TRUE(fs::write_file(dir_ / "plain", "x").ok());
  const Path good = dir_ / "good";
  ASSERT_EQ(::symlink((dir_ / "plain").c_str(), good.c_str()), 0);
  EXPECT_EQ(*fs::read_file(good), "x");

  EXPECT_EQ(fs::kind_of(dir_), "directory");
  EXPECT_EQ(fs::kind_of(dir_ / "plain"), "regular file");
  // A missing entry gives an empty kind, not an error.
  EXPECT_EQ(fs::kind_of(dir_ / "nope"), "");
}

TEST_F(TempDir, MoveAsideNeverReplacesAndRestrictsFiles) {
  const Path p = dir_ / "node.json";
  ASSERT_TRUE(fs::write_file(p, "first").ok());
  ASSERT_TRUE(fs::set_permissions(p, 0644).ok());
  // The new name is the old one plus a dot and the suffix, in the same directory. The file was
  // 0644 and must come out as 0600.
  auto a = fs::move_aside(p, "old-1");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, dir_ / "node.json.old-1");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(slurp(*a), "first");
  EXPECT_EQ(mode_of(*a), 0600u);

  ASSERT_TRUE(fs::write_file(p, "second").ok());
  // The same suffix again: node.json.old-1 is taken, so the copy gets "-2" appended and the first
  // stays as it was.
  auto b = fs::move_aside(p, "old-1");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, dir_ / "node.json.old-1-2");
  EXPECT_EQ(slurp(*a), "first") << "an earlier copy is never replaced";
  EXPECT_EQ(slurp(*b), "second");

  // Any kind of entry moves: a directory, a FIFO.
  ASSERT_TRUE(fs::create_dirs(p).ok());
  auto d = fs::move_aside(p, "old-2");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(fs::kind_of(*d), "directory");
  // The directory's move has freed the name p, so a FIFO can be made there. Its move asks for
  // "old-2" as well, which the directory now holds.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto f = fs::move_aside(p, "old-2");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(fs::kind_of(*f), "FIFO");
  EXPECT_FALSE(fs::exists(p));

  auto none = fs::move_aside(p, "old-3");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No such file or directory (os error 2)");
}

}  // namespace
