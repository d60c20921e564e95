// The test file of test_file.h: the directory's open, the claim of the
// name with its lock, the fill with its piecewise writeback, the opens for
// the tests, close and delete. Calls the system only through g_ks_sys, and
// platform for the clock and buffers.
#include "test_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_shared.h"
#include "kestrum.h"
#include "platform.h"

namespace {

constexpr uint64_t kChunkBytes = 4194304;  // one fill write
constexpr uint64_t kChunkWords = kChunkBytes / 8;
constexpr uint64_t kFreshWords = 512;  // words renewed per chunk (4096 bytes)

// Every open of the test file: never follow a symlink planted at the path
// (the directory may be shared, and the fill truncates), never wait for the
// other end of a FIFO planted there (the driver, free and the unload would
// wait with it; a regular file ignores the flag), and never leak the
// descriptor into the host's child processes.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

constexpr const char* kName = KESTRUM_TEST_FILE_NAME;

bool same_file(const struct stat& st, const ks_test_file* f) {
  return static_cast<uint64_t>(st.st_dev) == f->dev &&
         static_cast<uint64_t>(st.st_ino) == f->ino;
}

// Records the file `fd` is open on, whose status is `st`, as the one f holds.
void hold(ks_test_file* f, int fd, const struct stat& st) {
  f->held_fd = fd;
  f->dev = static_cast<uint64_t>(st.st_dev);
  f->ino = static_cast<uint64_t>(st.st_ino);
}

// Whether the name in f's directory (not followed if a link) still names
// the file that f holds: 0, -ESTALE when it names another, or -errno of the
// look (-ENOENT: nothing is at the name).
int32_t name_is_held(const ks_test_file* f) {
  struct stat st;
  if (g_ks_sys.fstatat(f->dir_fd, kName, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  return same_file(st, f) ? 0 : -ESTALE;
}

// A second descriptor, opened with `flags` (an access mode and O_CLOEXEC),
// of the very file that `fd` is open on: through /proc/self/fd, which never
// looks the name up, or where /proc is missing through the name, checked
// against fd's file. Returns the descriptor or -errno (ESTALE when the name
// no longer names fd's file).
int reopen(const ks_test_file* f, int fd, int flags) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int again = g_ks_sys.open(self, flags, 0);
  if (again >= 0) return again;
  if (errno != ENOENT) return -errno;
  again = g_ks_sys.openat(f->dir_fd, kName, flags | kOpenFlags, 0);
  if (again < 0) return -errno;
  struct stat mine;
  struct stat found;
  if (g_ks_sys.fstat(fd, &mine) != 0 || g_ks_sys.fstat(again, &found) != 0 ||
      mine.st_dev != found.st_dev || mine.st_ino != found.st_ino) {
    g_ks_sys.close(again);
    return -ESTALE;
  }
  return again;
}

// The claim of the name has to start over: what was found there vanished
// or changed between two calls. Never returned to callers.
constexpr int32_t kChanged = -EAGAIN;
constexpr int kClaimAttempts = 4;

// 0 when `st` is a file that this user may take over as a leftover of an
// earlier run of ours, else why not (-EEXIST, or -EPERM for another user's).
int32_t foreign(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return -EEXIST;
  if (st.st_uid != g_ks_sys.geteuid()) return -EPERM;
  return 0;
}

// Takes the lock of the file that `lock_fd` (read-only) is open on and
// records it as held. 0, or -EBUSY (refused) when another run holds it.
int32_t take_lock(ks_test_file* f, int lock_fd) {
  if (g_ks_sys.flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return -errno;
    f->refused = KS_REFUSED_IN_USE;
    return -EBUSY;
  }
  struct stat st;
  if (g_ks_sys.fstat(lock_fd, &st) != 0) return -errno;
  hold(f, lock_fd, st);
  return 0;
}

// Gives up the held file without deleting it.
void let_go(ks_test_file* f) {
  if (f->held_fd >= 0) g_ks_sys.close(f->held_fd);
  f->held_fd = -1;
}

// Makes the name ours: creates the file, or takes over an unlocked
// leftover of ours, and takes its lock. Returns 0 with *write_fd open for
// the fill (and f holding the file), kChanged to start over, or -errno:
// then a file found at the name that is not ours is untouched, and f holds
// nothing unless a file of ours could not be deleted again.
int32_t claim_name(ks_test_file* f, int* write_fd) {
  // O_EXCL: a file that this call creates is surely ours.
  const int fd =
      g_ks_sys.openat(f->dir_fd, kName, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0644);
  if (fd >= 0) {
    // The record holds the file through a read-only descriptor: one open
    // for writing for the whole session would keep the file system from
    // being remounted read-only while only read tests run.
    const int lock_fd = reopen(f, fd, O_RDONLY | O_CLOEXEC);
    const int32_t taken = lock_fd < 0 ? lock_fd : take_lock(f, lock_fd);
    if (taken != 0) {
      if (lock_fd >= 0) g_ks_sys.close(lock_fd);
      struct stat st;
      if (taken != -EBUSY && g_ks_sys.fstat(fd, &st) == 0) {
        // Ours, but not held: removed again, while the name still names it.
        hold(f, fd, st);
        ks_file_delete(f);
        let_go(f);
      } else {
        // Another run took the new, still empty file at once: its own now.
        g_ks_sys.close(fd);
      }
      return taken;
    }
    *write_fd = fd;
    return 0;
  }
  if (errno != EEXIST) return -errno;

  // Something is at the name. It is examined without being opened (a
  // device node may act on an open), then opened read-only and locked
  // before anything can change it.
  struct stat st;
  if (g_ks_sys.fstatat(f->dir_fd, kName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kChanged : -errno;
  }
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  int32_t reason = foreign(st);
  if (reason != 0) {
    f->refused = KS_REFUSED_FOREIGN;
    return reason;
  }
  const int lock_fd = g_ks_sys.openat(f->dir_fd, kName, O_RDONLY | kOpenFlags, 0);
  if (lock_fd < 0) return errno == ENOENT || errno == ELOOP ? kChanged : -errno;
  const int32_t taken = take_lock(f, lock_fd);
  if (taken != 0) {
    g_ks_sys.close(lock_fd);
    return taken;
  }
  // Locked: now what was opened is what counts. A file unlinked by its
  // last holder before it let go, or another swapped in since the look,
  // means starting over.
  struct stat held;
  if (g_ks_sys.fstat(lock_fd, &held) != 0) {
    reason = -errno;
  } else if (held.st_nlink == 0 || name_is_held(f) != 0) {
    reason = kChanged;
  } else {
    reason = foreign(held);
    if (reason != 0) f->refused = KS_REFUSED_FOREIGN;
  }
  if (reason != 0) {
    let_go(f);
    return reason;
  }
  // A leftover of ours: held now, so from here on a failure deletes it.
  const int wfd = reopen(f, lock_fd, O_WRONLY | O_CLOEXEC);
  if (wfd < 0) {
    ks_file_delete(f);
    return wfd;
  }
  if (g_ks_sys.ftruncate(wfd, 0) != 0) {
    const int32_t err = -errno;
    g_ks_sys.close(wfd);
    ks_file_delete(f);
    return err;
  }
  *write_fd = wfd;
  return 0;
}

// The cause of a fill write that moved only `done` of `chunk` bytes: the
// kernel tells why (EFBIG at the file-size limit, ENOSPC) only to a write
// of the rest. EIO when that write does not fail. The fill fails either way.
int32_t short_write_cause(int fd, const void* buf, size_t chunk, ssize_t done) {
  const size_t moved = static_cast<size_t>(done);
  const ssize_t n = ks_retry_interrupted([&] {
    return g_ks_sys.write(fd, static_cast<const char*>(buf) + moved, chunk - moved);
  });
  return n < 0 ? -errno : -EIO;
}

// Ends a fill that was cancelled or failed. The file is deleted, so it is
// not flushed first: a flush would only make the cancel wait for the device
// to take data that is about to be thrown away. A deletion that fails
// leaves the file held, for the caller's own attempt.
int32_t fill_cleanup(ks_test_file* f, int fd, void* buf, int32_t result) {
  g_ks_sys.close(fd);
  ks_aligned_free(buf);
  ks_file_delete(f);
  return result;
}

// The fill's data goes to the device piece by piece while the fill
// writes, not in one flush at its end: a flush of the whole file cannot be
// interrupted, and on a slow device it would hold a cancel or a free for
// as long as the device takes to write the file. The writeback of each
// piece is started as soon as it is written, and the oldest pieces are
// waited for, one at a time with a cancel check between them, so that at
// most `window` pieces are in flight: their writeback is all that the
// deletion after a cancel still waits for. The window holds what the
// device has written in kWindowMs on average since the fill began, so a
// fast device keeps a deep queue and a slow one a short wait.
constexpr uint64_t kPieceBytes = 262144;
constexpr int32_t kMinWindow = 2;   // pieces in flight at least
constexpr int32_t kMaxWindow = 64;  // and at most (16 MiB)
constexpr double kWindowMs = 40.0;

struct writeback {
  bool offered = true;   // false once the file system refused the calls
  uint64_t started = 0;  // bytes from 0 whose writeback has been started
  uint64_t done = 0;     // bytes from 0 known to be on the device
  int32_t window = kMinWindow;
  double since_ms = -1.0;  // when the first writeback was started
};

// Runs one sync_file_range call; 0, or -errno. A file system that does not
// offer the call makes the fill rely on its final flush alone.
int32_t range_call(int fd, writeback* wb, uint64_t off, uint64_t len, unsigned int flags) {
  const int r = ks_retry_interrupted([&] {
    return g_ks_sys.sync_file_range(fd, static_cast<off64_t>(off), static_cast<off64_t>(len),
                                    flags);
  });
  if (r == 0) return 0;
  const int32_t err = errno;
  if (err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == ESPIPE) {
    wb->offered = false;
    return 0;
  }
  // A failed write-back is reported once per descriptor: the final flush
  // would not see it again, so it fails the fill here.
  return -err;
}

// Pushes what the fill has written, up to byte `upto`, towards the device:
// starts the writeback of its pieces and waits for the oldest ones while
// the window is full; with `drain`, until every piece is on the device.
// Returns 0, KS_CANCELLED when *cancel is set before a wait, or -errno of
// a write-back that failed.
int32_t push_pieces(int fd, writeback* wb, uint64_t upto, const std::atomic<int32_t>* cancel,
                    bool drain) {
  while (wb->offered) {
    const uint64_t in_flight = wb->started - wb->done;
    if (wb->started < upto && in_flight < static_cast<uint64_t>(wb->window) * kPieceBytes) {
      const uint64_t left = upto - wb->started;
      const uint64_t len = left < kPieceBytes ? left : kPieceBytes;
      if (wb->since_ms < 0.0) wb->since_ms = ks_now_ms();
      const int32_t r = range_call(fd, wb, wb->started, len, SYNC_FILE_RANGE_WRITE);
      if (r != 0) return r;
      wb->started += len;
      continue;
    }
    const bool must_wait = drain ? wb->done < wb->started : wb->started < upto;
    if (!must_wait) return 0;
    if (ks_cancelled(cancel)) return KS_CANCELLED;
    const uint64_t len = in_flight < kPieceBytes ? in_flight : kPieceBytes;
    const int32_t r = range_call(fd, wb, wb->done, len,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                     SYNC_FILE_RANGE_WAIT_AFTER);
    if (r != 0) return r;
    wb->done += len;
    const double took = ks_now_ms() - wb->since_ms;
    const double pieces = took > 0.0 ? static_cast<double>(wb->done) / took * kWindowMs /
                                           static_cast<double>(kPieceBytes)
                                     : kMaxWindow;
    wb->window = pieces >= kMaxWindow ? kMaxWindow
                 : pieces <= kMinWindow ? kMinWindow
                                        : static_cast<int32_t>(pieces);
  }
  return 0;
}

// Records in f what direct I/O on the file that `fd` is open on demands;
// both alignments stay 0 when the kernel does not say.
void read_dio_alignment(int fd, ks_test_file* f) {
  struct statx stx;
  memset(&stx, 0, sizeof stx);
  if (g_ks_sys.statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0) return;
  if ((stx.stx_mask & STATX_DIOALIGN) == 0) return;
  f->dio_offset_align = stx.stx_dio_offset_align;
  f->dio_mem_align = stx.stx_dio_mem_align;
}

}  // namespace

int32_t ks_test_file_init(ks_test_file* f, const char* dir) {
  // O_PATH: creating, opening and deleting need search and write
  // permission on the directory, never read permission.
  f->dir_fd = g_ks_sys.open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  f->dir_errno = f->dir_fd < 0 ? errno : 0;
  return -f->dir_errno;
}

void ks_test_file_release(ks_test_file* f) {
  let_go(f);
  if (f->dir_fd >= 0) g_ks_sys.close(f->dir_fd);
  f->dir_fd = -1;
}

int32_t ks_file_fill(ks_test_file* f, uint64_t total,
                     const std::atomic<int32_t>* cancel,
                     std::atomic<double>* pct, int32_t data, uint64_t run_id) {
  f->refused = 0;
  f->dio_offset_align = 0;
  f->dio_mem_align = 0;
  if (f->dir_fd < 0) return f->dir_errno != 0 ? -f->dir_errno : -EBADF;
  int fd = -1;
  int32_t claimed = kChanged;
  for (int i = 0; i < kClaimAttempts && claimed == kChanged; ++i) {
    claimed = claim_name(f, &fd);
  }
  if (claimed == kChanged) return -EBUSY;  // the name keeps changing under us
  if (claimed != 0) return claimed;
  void* buf = ks_aligned_alloc(kChunkBytes);
  if (buf == nullptr) {
    g_ks_sys.close(fd);
    return -ENOMEM;
  }
  uint64_t* words = static_cast<uint64_t*>(buf);
  uint64_t state = KS_FILL_SEED;
  if (data == KESTRUM_DATA_ZEROS) {
    memset(buf, 0, kChunkBytes);
  } else {
    ks_store_words(words, kChunkWords, &state);
  }

  uint64_t written = 0;
  writeback wb;
  while (written < total) {
    if (ks_cancelled(cancel)) {
      return fill_cleanup(f, fd, buf, KS_CANCELLED);
    }
    const uint64_t left = total - written;
    const size_t chunk = static_cast<size_t>(left < kChunkBytes ? left : kChunkBytes);
    if (data == KESTRUM_DATA_UNIQUE) ks_stamp_sectors(buf, chunk, written, 0, run_id);
    const ssize_t n = ks_retry_interrupted([&] { return g_ks_sys.write(fd, buf, chunk); });
    if (n != static_cast<ssize_t>(chunk)) {
      return fill_cleanup(f, fd, buf, n < 0 ? -errno : short_write_cause(fd, buf, chunk, n));
    }
    written += chunk;
    if (pct != nullptr) {
      pct->store(static_cast<double>(written) * 100.0 / static_cast<double>(total),
                 std::memory_order_relaxed);
    }
    if (data != KESTRUM_DATA_ZEROS) ks_store_words(words, kFreshWords, &state);
    const int32_t pushed = push_pieces(fd, &wb, written, cancel, written == total);
    if (pushed != 0) return fill_cleanup(f, fd, buf, pushed);
  }
  // The pieces are on the device; the flush adds what the file system
  // keeps besides (its metadata, the device's cache). A failed flush means
  // the content may never reach the device: the tests would then read
  // something other than what was written, so it fails.
  if (ks_retry_interrupted([&] { return g_ks_sys.fsync(fd); }) != 0) {
    return fill_cleanup(f, fd, buf, -errno);
  }
  // The flushed pages are clean: dropping them makes the first test start
  // from the device even where the file system serves "direct" transfers
  // from the page cache. Only advice: where it is refused or ignored
  // (tmpfs keeps its pages), the file is as good as before.
  (void)g_ks_sys.posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  read_dio_alignment(fd, f);
  g_ks_sys.close(fd);
  ks_aligned_free(buf);
  return 0;
}

namespace {

// Asks the kernel whether the file system does direct I/O on `fd`, opened
// with O_DIRECT. Zero alignments in STATX_DIOALIGN mean that it accepted
// the flag but serves the transfers from the page cache (ext4 with
// data=journal, for one): then *io_mode becomes KS_IO_PAGE_CACHE. Returns 1
// when the kernel answered, 0 when it could not tell: no statx, or no
// STATX_DIOALIGN in its answer (kernels before 6.1, and file systems that
// do not report it; tmpfs, which takes O_DIRECT since 6.6, is one).
int32_t check_direct(int fd, int32_t* io_mode) {
  struct statx stx;
  memset(&stx, 0, sizeof stx);
  if (g_ks_sys.statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0) return 0;
  if ((stx.stx_mask & STATX_DIOALIGN) == 0) return 0;
  if (stx.stx_dio_mem_align == 0 && stx.stx_dio_offset_align == 0) {
    *io_mode = KS_IO_PAGE_CACHE;
  }
  return 1;
}
// Whether direct transfers of `block_size` bytes, at multiples of it, from
// buffers that lie side by side from a KS_BUFFER_ALIGN boundary, meet what
// the file demands. A block or alignment that is not known fits.
bool dio_fits(const ks_test_file* f, uint32_t block_size) {
  const uint32_t offset_align = f->dio_offset_align;
  const uint32_t mem_align = f->dio_mem_align;
  if (block_size == 0 || offset_align == 0) return true;
  if (block_size % offset_align != 0) return false;
  return mem_align == 0 || (mem_align <= KS_BUFFER_ALIGN && block_size % mem_align == 0);
}

}  // namespace

ks_file* ks_file_open(const ks_test_file* f, int32_t write, int32_t direct,
                      int32_t* os_error, uint32_t block_size) {
  if (os_error != nullptr) *os_error = 0;
  auto fail = [os_error](int err) -> ks_file* {
    if (os_error != nullptr) *os_error = err;
    return nullptr;
  };
  if (f->held_fd < 0) return fail(ESTALE);
  // Checked before the open, so a file that is not ours is never opened
  // (a device node may act on an open), and after it, so one swapped in
  // between is never used.
  const int32_t named = name_is_held(f);
  if (named != 0) return fail(-named);
  const int access =
      write == KS_OPEN_READ_WRITE ? O_RDWR : write != 0 ? O_WRONLY : O_RDONLY;
  const int mode = access | kOpenFlags;
  int fd;
  int32_t io_mode = KS_IO_NOT_ASKED;
  if (direct != 0 && !dio_fits(f, block_size)) {
    io_mode = KS_IO_UNALIGNED;
    fd = g_ks_sys.openat(f->dir_fd, kName, mode, 0);
  } else if (direct != 0) {
    io_mode = KS_IO_DIRECT;
    fd = g_ks_sys.openat(f->dir_fd, kName, mode | O_DIRECT, 0);
    if (fd < 0 && errno == EINVAL) {
      io_mode = KS_IO_REFUSED;
      fd = g_ks_sys.openat(f->dir_fd, kName, mode, 0);
    }
  } else {
    fd = g_ks_sys.openat(f->dir_fd, kName, mode, 0);
  }
  if (fd < 0) return fail(errno);
  struct stat st;
  const int checked = g_ks_sys.fstat(fd, &st);
  if (checked != 0 || !same_file(st, f)) {
    const int err = checked != 0 ? errno : ESTALE;
    g_ks_sys.close(fd);
    return fail(err);
  }
  ks_file* handle = static_cast<ks_file*>(g_ks_sys.calloc(1, sizeof(ks_file)));
  if (handle == nullptr) {
    g_ks_sys.close(fd);
    return nullptr;
  }
  handle->fd = fd;
  handle->io_mode = io_mode;
  handle->io_checked = io_mode == KS_IO_DIRECT ? check_direct(fd, &handle->io_mode) : 1;
  return handle;
}

void ks_file_close(ks_file* f) {
  if (f == nullptr) return;
  if (f->fd >= 0) g_ks_sys.close(f->fd);
  free(f);
}

int32_t ks_file_delete(ks_test_file* f) {
  if (f->held_fd < 0) return -ENOENT;
  // No call removes a name only if it names a given inode: between this
  // check and the unlink only a rename within the directory can swap the
  // name, which needs write permission on it.
  const int32_t named = name_is_held(f);
  if (named == -ENOENT || named == -ESTALE) let_go(f);
  if (named != 0) return named;
  if (g_ks_sys.unlinkat(f->dir_fd, kName, 0) != 0) return -errno;
  let_go(f);
  return 0;
}

ks_dir_id ks_dir_identity(const ks_test_file* f) {
  struct stat st;
  if (f->dir_fd < 0 || g_ks_sys.fstat(f->dir_fd, &st) != 0) return ks_dir_id{0, 0, 0};
  return ks_dir_id{1, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
