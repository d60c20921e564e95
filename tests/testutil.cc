/*
 * Sets up and tears down what the tests run on, and polls the process and its sessions until they
 * reach a wanted state. Directory and lock objects release in their destructors what their
 * constructors obtained, and an empty path or a negative descriptor marks one that obtained
 * nothing. Descriptor and thread counts come from listing /proc/self.
 */
#include "testutil.h"

#include "kestrum.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ftw.h>

namespace kt {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// Returns -1 when the directory cannot be opened. Names starting with a dot are skipped, which
// covers "." and "..".
int count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // opendir's own
}

}  // namespace

TempDir::TempDir(const char* parent) {
  std::string tmpl = std::string(parent) + "/kestrum-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made != nullptr) path = made;
}

TempDir::~TempDir() {
  if (path.empty()) return;
  // A file system still mounted here has to go first, or the walk would empty it and then fail to
  // remove its busy mount point.
  umount2(path.c_str(), MNT_DETACH);
  // FTW_DEPTH hands over a directory after its content, so remove() finds it empty; FTW_PHYS keeps
  // the walk from following symlinks out of the tree.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool is_root() { return geteuid() == 0; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool enter_private_mounts() {
  static bool done = false;
  if (done) return true;
  if (unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace keeps the propagation of the mounts it copies, so shared ones would still pass
  // new mounts back.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  done = true;
  return true;
}

LoopLock::LoopLock() {
  fd = open("/run/lock/kestrum-loop.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // no lock directory: nothing else can be holding it
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

LoopLock::~LoopLock() {
  if (fd >= 0) close(fd);
}

bool mount_fs(const char* type, const std::string& dir, const char* options) {
  return mount(type, dir.c_str(), type, 0, options) == 0;
}

int32_t wait_for_state(int32_t id, int32_t at_least) {
  int32_t state = kestrum_status(id);
  // A negative status ends the loop too; there is no time limit.
  while (state >= 0 && state < at_least) {
    usleep(1000);
    state = kestrum_status(id);
  }
  return state;
}

int open_fd_count() { return count_entries("/proc/self/fd"); }

int thread_count() { return count_entries("/proc/self/task"); }

int baseline_threads() {
  // Static because a lambda passed as a plain function pointer cannot capture; the join makes the
  // value safe to read.
  static pid_t tid;
  pthread_t t;
  if (pthread_create(
          &t, nullptr,
          [](void*) -> void* {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            return nullptr;
          },
          nullptr) == 0) {
    pthread_join(t, nullptr);
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    // At most 200 waits of 10 ms, so 2 s, for the joined thread's entry to vanish and not be
    // counted.
    for (int i = 0; i < 200 && access(entry.c_str(), F_OK) == 0; ++i) usleep(10000);
  }
  return thread_count();
}

int settled_threads(int want) {
  int n = thread_count();
  for (int i = 0; i < 200 && n > want; ++i) {
    usleep(10000);
    n = thread_count();
  }
  return n;
}

}  // namespace kt
