// The test file held by identity: what a host, another user or another run
// may do to the directory and the name during a session, and that the
// library then never writes, truncates or deletes a file that is not the
// one it created, and never leaves its own behind.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "export.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "testutil.h"

namespace {

// A session must never leave its test file behind once freed.
struct FreeAll {
  ~FreeAll() {
    for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) kestrum_free(id);
  }
};

void write_file(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  close(fd);
}

std::string read_file(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Waits until the session's driver has ended (its last store).
void wait_driver_end(int32_t id) {
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  while (g_sessions[id].active.load(std::memory_order_acquire) != 0) usleep(1000);
}

std::string test_file_in(const std::string& dir) {
  return dir + "/" + KESTRUM_TEST_FILE_NAME;
}

// ---------------------------------------------------------------------------
// The name swapped for a hard link to someone else's file while the first
// of two tests runs. The write test that follows must not open it: the
// victim keeps its bytes, and the run fails with the replacement's text.

TEST(Identity, HardLinkSwappedInMidRunIsNeverWrittenOrDeleted) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::string victim = dir.file("victim");
  const std::string kBytes = "victim's bytes";  // 14 bytes
  write_file(victim, kBytes);
  const std::string path = test_file_in(dir.path);
  const int32_t id = kestrum_start(dir.path.c_str(), 64,
                                   KESTRUM_SEQ1M_Q8T1_READ | KESTRUM_SEQ1M_Q8T1_WRITE, 1000);
  ASSERT_GE(id, 0);
  while (g_sessions[id].test_index.load() != 0 && kestrum_status(id) < KESTRUM_STATE_DONE) {
    usleep(1000);
  }
  ASSERT_EQ(kestrum_status(id), KESTRUM_STATE_RUNNING);
  const std::string tmp = dir.file("swap");
  ASSERT_EQ(link(victim.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
  wait_driver_end(id);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_ERROR);
  EXPECT_STREQ(kestrum_result(id),
               "{\"state\":5,\"error\":\"test file replaced during the run\"}");
  EXPECT_EQ(g_sessions[id].error_errno.load(), ESTALE);
  EXPECT_EQ(g_sessions[id].results[0].done.load(), 1) << "the first test was measured";
  kestrum_free(id);
  EXPECT_EQ(read_file(victim), kBytes);
  EXPECT_EQ(read_file(path), kBytes) << "the name is the victim's now, and stays";
}

// A relative directory means the working directory at the start: a host
// that changes it during the run moves nothing, and the second
// directory's own file of that name is never touched.
TEST(Identity, RelativeDirectoryStaysTheOneOfTheStart) {
  FreeAll cleanup;
  kt::TempDir first;
  kt::TempDir second;
  const std::string theirs = "the second directory's own file";
  write_file(test_file_in(second.path), theirs);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(first.path.c_str()), 0);
  const int32_t id = kestrum_start(".", 64, KESTRUM_RND4K_Q1T1_READ | KESTRUM_RND4K_Q1T1_WRITE,
                                   1000);
  ASSERT_EQ(chdir(second.path.c_str()), 0);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_RUNNING);
  EXPECT_EQ(kt::file_size(test_file_in(first.path)), 64 << 20) << "made in the first";
  wait_driver_end(id);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_DONE) << kestrum_result(id);
  kestrum_free(id);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(kt::exists(test_file_in(first.path)));
  EXPECT_EQ(read_file(test_file_in(second.path)), theirs);
}

// The directory renamed while the session prepares or runs: the session
// follows the directory, not its old name, so its file goes with the end.
TEST(Identity, DirectoryRenamedMidRunStillHasItsFileDeleted) {
  struct Case {
    const char* what;
    int32_t when;  // the state at which the directory is renamed
    int32_t want;
  };
  const Case kCases[] = {
      {"while the file is filled", KESTRUM_STATE_PREPARING, KESTRUM_STATE_DONE},
      {"while a test runs", KESTRUM_STATE_RUNNING, KESTRUM_STATE_DONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FreeAll cleanup;
    kt::TempDir parent;
    const std::string before = parent.path + "/before";
    const std::string after = parent.path + "/after";
    ASSERT_EQ(mkdir(before.c_str(), 0755), 0);
    const int32_t id = kestrum_start(before.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
    ASSERT_GE(id, 0);
    kt::wait_for_state(id, c.when);
    ASSERT_EQ(rename(before.c_str(), after.c_str()), 0);
    wait_driver_end(id);
    EXPECT_EQ(kestrum_status(id), c.want) << kestrum_result(id);
    EXPECT_FALSE(kt::exists(test_file_in(after))) << "the driver deleted it";
    kestrum_free(id);
    EXPECT_FALSE(kt::exists(test_file_in(after)));
    EXPECT_FALSE(kt::exists(test_file_in(before)));
  }
}

// Set once the test has remounted the directory read-only; the driver's
// delete waits for it, so that it meets the read-only mount however late
// the test gets to remount on a loaded machine.
std::atomic<int> g_remounted{0};

int unlink_after_remount(int dir_fd, const char* name, int flags) {
  for (int i = 0; i < 60000 && g_remounted.load(std::memory_order_acquire) == 0; ++i) {
    usleep(1000);
  }
  return unlinkat(dir_fd, name, flags);
}

// The driver's delete fails (the file system was remounted read-only
// during a read test). The ended session still owns its file, so the
// directory stays busy under every name: a second session there would take
// the file over, and the first one's free would then delete it under it.
TEST(Identity, DirectoryStaysBusyWhileAnEndedSessionStillOwnsItsFile) {
  KT_REQUIRE_MOUNTS();
  FreeAll cleanup;
  kt::SysGuard guard;
  kt::TempDir source;
  kt::TempDir target;
  ASSERT_EQ(mount(source.path.c_str(), target.path.c_str(), nullptr, MS_BIND, nullptr), 0);
  g_remounted.store(0);
  g_ks_sys.unlinkat = unlink_after_remount;
  const int32_t id = kestrum_start(target.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_RUNNING);
  const int remounted =
      mount(nullptr, target.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  const int remount_errno = errno;
  g_remounted.store(1, std::memory_order_release);
  ASSERT_EQ(remounted, 0) << strerror(remount_errno);
  wait_driver_end(id);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_DONE);
  EXPECT_EQ(g_sessions[id].file_owned.load(), 1);
  ASSERT_TRUE(kt::exists(test_file_in(source.path)));
  for (const std::string& d : {target.path, target.path + "/", source.path}) {
    EXPECT_EQ(kestrum_start(d.c_str(), 64, 1, 1000), KESTRUM_E_ARG) << d;
  }
  ASSERT_EQ(mount(nullptr, target.path.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(test_file_in(source.path))) << "free deleted it once it could";
  const int32_t next = kestrum_start(target.path.c_str(), 64, 1, 1000);
  EXPECT_GE(next, 0) << "free again once the file is gone";
  kestrum_free(next);
  umount2(target.path.c_str(), MNT_DETACH);
}

// ---------------------------------------------------------------------------
// A file found at the name when a session starts. Only an unlocked regular
// file of this user with one link (the leftover of a run of ours that was
// killed) is reused and removed; anything else is refused and left as it
// was, content and names.

enum class Found { kLockedByAnotherProcess, kOtherUsersFile, kHardLinked, kDirectory,
                   kLeftoverOfOurs };

// Holds an exclusive flock on `path` in a child process until released.
struct LockHolder {
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      const int fd = open(path.c_str(), O_RDONLY);
      char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      close(release[1]);
      (void)!read(release[0], &c, 1);  // returns once the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 'n';
    locked = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    close(release[1]);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  int release[2] = {-1, -1};
  pid_t pid = -1;
  bool locked = false;
};

TEST(Found, OnlyAnUnlockedLeftoverOfOursIsTakenOver) {
  struct Case {
    const char* what;
    Found found;
    int32_t want_state;
    const char* want_error;
    int32_t want_errno;
  };
  const Case kCases[] = {
      {"locked by another process", Found::kLockedByAnotherProcess, KESTRUM_STATE_ERROR,
       "test file in use by another run", EBUSY},
      {"another user's file in a sticky directory", Found::kOtherUsersFile,
       KESTRUM_STATE_ERROR, "a file that is not ours is at the test path", EPERM},
      {"a file with a second name", Found::kHardLinked, KESTRUM_STATE_ERROR,
       "a file that is not ours is at the test path", EEXIST},
      {"a directory", Found::kDirectory, KESTRUM_STATE_ERROR,
       "a file that is not ours is at the test path", EEXIST},
      {"an unlocked leftover of ours", Found::kLeftoverOfOurs, KESTRUM_STATE_DONE, "", 0},
  };
  const std::string kContent = "someone's data";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FreeAll cleanup;
    kt::TempDir dir;
    const std::string path = test_file_in(dir.path);
    std::unique_ptr<LockHolder> holder;
    if (c.found == Found::kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      write_file(path, kContent);
    }
    if (c.found == Found::kLockedByAnotherProcess) {
      holder = std::make_unique<LockHolder>(path);
      ASSERT_TRUE(holder->locked);
    } else if (c.found == Found::kOtherUsersFile) {
      if (!kt::is_root()) continue;  // only root can give a file to another user
      ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
      ASSERT_EQ(chown(path.c_str(), 54321, 54321), 0);
    } else if (c.found == Found::kHardLinked) {
      ASSERT_EQ(link(path.c_str(), dir.file("second-name").c_str()), 0);
    }
    const int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_RND4K_Q1T1_WRITE, 1000);
    ASSERT_GE(id, 0);
    wait_driver_end(id);
    EXPECT_EQ(kestrum_status(id), c.want_state);
    EXPECT_STREQ(g_sessions[id].error, c.want_error);
    EXPECT_EQ(g_sessions[id].error_errno.load(), c.want_errno);
    kestrum_free(id);
    if (c.want_state == KESTRUM_STATE_DONE) {
      EXPECT_FALSE(kt::exists(path)) << "reused, then removed";
      continue;
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "left where it was";
    if (c.found == Found::kDirectory) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    EXPECT_EQ(read_file(path), kContent) << "not truncated, not written";
    if (c.found == Found::kOtherUsersFile) {
      EXPECT_EQ(st.st_uid, 54321u);
    }
    if (c.found == Found::kHardLinked) {
      EXPECT_EQ(st.st_nlink, 2u);
      EXPECT_EQ(read_file(dir.file("second-name")), kContent);
    }
  }
}

// The session holds the lock from its fill to its delete: a second run
// (here this test, through a descriptor of its own) cannot take it.
TEST(Found, TheSessionHoldsTheLockWhileItRuns) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::string path = test_file_in(dir.path);
  const int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_RUNNING);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(fd);
  wait_driver_end(id);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_DONE);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(path));
}

// ---------------------------------------------------------------------------
// A host that sees the final state and at once starts a new session on the
// same directory, without freeing the old one: only the ended driver's
// delete of its file is left, and the start waits for it instead of
// refusing.

TEST(Busy, StartRightAfterAFinalStateWaitsForTheEndedDriversDelete) {
  FreeAll cleanup;
  kt::TempDir dir;
  int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  ASSERT_GE(id, 0);
  int started = 0;
  for (int loop = 0; loop < 5; ++loop) {
    kt::wait_for_state(id, KESTRUM_STATE_DONE);
    const int32_t next = kestrum_start(dir.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
    kestrum_free(id);
    if (next < 0) break;
    ++started;
    id = next;
  }
  EXPECT_EQ(started, 5);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(test_file_in(dir.path)));
}

}  // namespace
