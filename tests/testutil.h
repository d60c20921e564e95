// Fixtures shared by the library's tests: temporary directories on real file
// systems, private mounts, and a guard that restores the system-call table.
#ifndef KESTRUM_TESTS_TESTUTIL_H_
#define KESTRUM_TESTS_TESTUTIL_H_

#include <stdint.h>

#include <string>

#include "platform.h"
#include "test_file.h"

namespace kt {

// A fresh directory below `parent`, removed with its content on scope exit.
struct TempDir {
  explicit TempDir(const char* parent = "/dev/shm");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const char* name) const { return path + "/" + name; }
  std::string path;
};

bool is_root();
bool exists(const std::string& path);  // lstat: also a dangling symlink
long file_size(const std::string& path);

// Moves this process into a mount namespace of its own, so every mount it
// makes disappears with it. False when not permitted (not root).
bool enter_private_mounts();

// Mounts a file system of `type` ("tmpfs", "ramfs") at `dir` with `options`
// (may be null). Needs enter_private_mounts first.
bool mount_fs(const char* type, const std::string& dir, const char* options);

// Holds the machine's loop-device lock, /run/lock/kestrum-loop.lock (the
// one every suite's loop-device tests take), from construction to scope
// exit. Two attachments at the same moment can be handed the same free
// device, and each then writes its file system over the other's: a
// fixture that attaches a loop device holds this lock while the device
// exists. Blocks until the lock is had.
struct LoopLock {
  LoopLock();
  ~LoopLock();
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  int fd = -1;
};

// The test file of `dir` as a session holds it: the directory is opened on
// construction; on scope exit the descriptors are closed and whatever file
// is there stays.
struct HeldFile {
  explicit HeldFile(const std::string& dir) { ks_test_file_init(&f, dir.c_str()); }
  ~HeldFile() { ks_test_file_release(&f); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ks_test_file f;
};

// Restores g_ks_sys to the real functions when it goes out of scope.
struct SysGuard {
  SysGuard() = default;
  ~SysGuard() { ks_sys_reset(); }
  SysGuard(const SysGuard&) = delete;
  SysGuard& operator=(const SysGuard&) = delete;
};

// Polls kestrum_status every millisecond until session `id` has reached
// `at_least` (or the id has gone bad) and returns the state it read last.
int32_t wait_for_state(int32_t id, int32_t at_least);

// Number of open descriptors and of threads of this process.
int open_fd_count();
int thread_count();

// The thread count once every thread that is not ours is there: a
// sanitizer starts its own background thread at the first thread creation.
int baseline_threads();

// The thread count once it has settled at `want` or below: a joined thread
// can stay listed in /proc/self/task for a moment after pthread_join has
// returned, until the kernel has reaped it. Waits at most 2 s.
int settled_threads(int want);

}  // namespace kt

// Skips the current test unless it runs as root in a private mount
// namespace (needed for tmpfs, ramfs and read-only mounts).
#define KT_REQUIRE_MOUNTS()                                          \
  do {                                                               \
    if (!kt::is_root() || !kt::enter_private_mounts())               \
      GTEST_SKIP() << "needs root to mount test file systems";       \
  } while (0)

#endif  // KESTRUM_TESTS_TESTUTIL_H_
