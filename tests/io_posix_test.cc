#include "test_file.h"
#include "timed_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuse_fs.h"
#include "gtest/gtest.h"
#include "testutil.h"

namespace {

// The n-th output (1-based) of the content generator.
uint64_t nth_output(uint64_t n) {
  uint64_t state = KS_FILL_SEED;
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) v = ks_xorshift(&state);
  return v;
}

uint64_t word_at(int fd, uint64_t offset) {
  uint64_t v = 0;
  EXPECT_EQ(pread(fd, &v, sizeof v, static_cast<off_t>(offset)), 8);
  return v;
}

void make_file(const std::string& path, uint64_t size, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

// Makes `h` hold a new test file of `size` bytes (sparse: zeros that cost
// no memory), as a fill would have left it.
void hold_sized(kt::HeldFile* h, uint64_t size) {
  ASSERT_EQ(ks_file_fill(&h->f, 0, nullptr, nullptr), 0);
  const std::string held = "/proc/self/fd/" + std::to_string(h->f.held_fd);
  ASSERT_EQ(truncate(held.c_str(), static_cast<off_t>(size)), 0);
}

TEST(Generator, MatchesItsCheckValues) {
  uint64_t state = KS_FILL_SEED;
  EXPECT_EQ(ks_xorshift(&state), 0xDC1B77AE0BF34DADull);
  EXPECT_EQ(ks_worker_seed(0), 0x9E3779B97F8A83FBull);
  EXPECT_EQ(ks_worker_seed(1), 0x3C6EF372FE5407C4ull);
  uint64_t w0 = ks_worker_seed(0);
  EXPECT_EQ(ks_xorshift(&w0), 0xDC2B29B0AFD2083Cull);
}

// --- Fill -----------------------------------------------------------------

std::atomic<double>* g_pct = nullptr;
std::vector<double> g_pct_before_write;
int g_writes = 0;
int g_fsyncs = 0;

int counting_fsync(int fd) {
  ++g_fsyncs;
  return ::fsync(fd);
}

ssize_t recording_write(int fd, const void* buf, size_t n) {
  ++g_writes;
  if (g_pct != nullptr) g_pct_before_write.push_back(g_pct->load());
  return ::write(fd, buf, n);
}

TEST(Fill, WritesTheGeneratorPatternChunkByChunk) {
  kt::TempDir dir;
  const std::string path = dir.file("vokestrum.tmp");
  const uint64_t total = 65ull << 20;  // 16 whole chunks and a 1 MiB tail
  std::atomic<double> pct{0.0};
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, total, nullptr, &pct), 0);
  EXPECT_EQ(pct.load(), 100.0);
  ASSERT_EQ(kt::file_size(path), static_cast<long>(total));

  const uint64_t chunk = 4194304, words = chunk / 8;
  struct Probe { uint64_t chunk, word, output; };
  const Probe probes[] = {
      {0, 0, 1},
      {0, 511, 512},
      {0, 512, 513},
      {0, words - 1, words},
      {1, 0, words + 1},
      {1, 511, words + 512},
      {1, 512, 513},  // from word 512 on every chunk repeats chunk 0
      {7, 100, words + 512 * 6 + 101},
      {16, 0, words + 512 * 15 + 1},  // the short last chunk
      {16, 511, words + 512 * 15 + 512},
      {16, 131071, 131072},  // last word of the 1 MiB tail
  };
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << "chunk " << p.chunk << " word " << p.word);
    EXPECT_EQ(word_at(fd, p.chunk * chunk + p.word * 8), nth_output(p.output));
  }
  close(fd);
}

TEST(Fill, StoresThePercentAfterEveryChunk) {
  kt::TempDir dir;
  kt::SysGuard guard;
  std::atomic<double> pct{0.0};
  g_pct = &pct;
  g_pct_before_write.clear();
  g_ks_sys.write = recording_write;
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 64ull << 20, nullptr, &pct), 0);
  g_pct = nullptr;
  ASSERT_EQ(g_pct_before_write.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(g_pct_before_write[i], 6.25 * i);
  EXPECT_EQ(pct.load(), 100.0);
}

TEST(Fill, EdgeCasesOfSizeCancelAndPointers) {
  struct Case {
    const char* what;
    uint64_t total;
    bool cancel_set;
    bool with_pct;
    int32_t want;
    long want_size;  // -1: the file must not exist afterwards
    int want_writes;
    int want_fsyncs;  // a file that is deleted is not flushed first
  };
  const Case cases[] = {
      {"empty file", 0, false, true, 0, 0, 0, 1},
      {"cancel already set", 8 << 20, true, true, KS_CANCELLED, -1, 0, 0},
      {"no percent pointer", 8 << 20, false, false, 0, 8 << 20, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    kt::SysGuard guard;
    g_writes = 0;
    g_fsyncs = 0;
    g_ks_sys.write = recording_write;
    g_ks_sys.fsync = counting_fsync;
    const std::string path = dir.file("vokestrum.tmp");
    std::atomic<int32_t> cancel{c.cancel_set ? 1 : 0};
    std::atomic<double> pct{-1.0};
    kt::HeldFile held(dir.path);
    EXPECT_EQ(ks_file_fill(&held.f, c.total, &cancel, c.with_pct ? &pct : nullptr), c.want);
    EXPECT_EQ(g_writes, c.want_writes);
    EXPECT_EQ(g_fsyncs, c.want_fsyncs);
    EXPECT_EQ(pct.load(), -1.0);  // untouched: no chunk, or no pointer
    EXPECT_EQ(kt::exists(path) ? kt::file_size(path) : -1, c.want_size);
  }
}

// The fill's writeback, piece by piece: each call as the fill made it, an
// optional failure of call `fail_at` (1-based) with `fail_errno`, and a
// cancel raised during call `cancel_at`.
struct RangeCall {
  uint64_t off, len;
  unsigned int flags;
  int fsyncs_before;
};
std::vector<RangeCall> g_range_calls;
int g_range_fail_at = 0;
int g_range_fail_errno = 0;
int g_range_cancel_at = 0;
std::atomic<int32_t>* g_range_cancel = nullptr;

int recording_range(int fd, off64_t off, off64_t len, unsigned int flags) {
  g_range_calls.push_back({static_cast<uint64_t>(off), static_cast<uint64_t>(len), flags,
                           g_fsyncs});
  const int n = static_cast<int>(g_range_calls.size());
  if (n == g_range_cancel_at) g_range_cancel->store(1);
  if (n == g_range_fail_at) {
    errno = g_range_fail_errno;
    return -1;
  }
  return ::sync_file_range(fd, off, len, flags);
}

constexpr unsigned int kWaitFlags =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// Every byte is handed to the device once, in order, and waited for once,
// never before its writeback was started, all before the final flush.
TEST(Fill, PushesEveryPieceToTheDeviceBeforeTheFlush) {
  kt::TempDir dir;
  kt::SysGuard guard;
  g_range_calls.clear();
  g_range_fail_at = 0;
  g_range_cancel_at = 0;
  g_fsyncs = 0;
  g_ks_sys.sync_file_range = recording_range;
  g_ks_sys.fsync = counting_fsync;
  const uint64_t total = (65ull << 20) + 4096;  // a tail shorter than a piece
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, total, nullptr, nullptr), 0);
  EXPECT_EQ(g_fsyncs, 1);
  uint64_t started = 0;
  uint64_t waited = 0;
  for (const RangeCall& c : g_range_calls) {
    EXPECT_EQ(c.fsyncs_before, 0);
    ASSERT_GT(c.len, 0u);
    ASSERT_LE(c.len, 262144u);
    if (c.flags == SYNC_FILE_RANGE_WRITE) {
      ASSERT_EQ(c.off, started);
      started += c.len;
    } else {
      ASSERT_EQ(c.flags, kWaitFlags);
      ASSERT_EQ(c.off, waited);
      waited += c.len;
      ASSERT_LE(waited, started);
    }
  }
  EXPECT_EQ(started, total);
  EXPECT_EQ(waited, total);
}

TEST(Fill, WritebackThatFailsOrIsNotOfferedOrIsCancelled) {
  struct Case {
    const char* what;
    int fail_at, fail_errno, cancel_at;
    int32_t want;
    int want_fsyncs;
    bool file_stays;
  };
  const Case cases[] = {
      {"the first wait fails with EIO", 3, EIO, 0, -EIO, 0, false},
      {"a later start fails with ENOSPC", 9, ENOSPC, 0, -ENOSPC, 0, false},
      {"not offered (EINVAL): the flush alone", 1, EINVAL, 0, 0, 1, true},
      {"not offered (ENOSYS): the flush alone", 1, ENOSYS, 0, 0, 1, true},
      {"cancelled during a wait", 0, 0, 3, KS_CANCELLED, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    kt::SysGuard guard;
    std::atomic<int32_t> cancel{0};
    g_range_calls.clear();
    g_range_fail_at = c.fail_at;
    g_range_fail_errno = c.fail_errno;
    g_range_cancel_at = c.cancel_at;
    g_range_cancel = &cancel;
    g_fsyncs = 0;
    g_ks_sys.sync_file_range = recording_range;
    g_ks_sys.fsync = counting_fsync;
    kt::HeldFile held(dir.path);
    EXPECT_EQ(ks_file_fill(&held.f, 16ull << 20, &cancel, nullptr), c.want);
    EXPECT_EQ(g_fsyncs, c.want_fsyncs);
    EXPECT_EQ(kt::exists(dir.file("vokestrum.tmp")), c.file_stays);
    if (c.fail_errno == EINVAL || c.fail_errno == ENOSYS) {
      EXPECT_EQ(g_range_calls.size(), 1u) << "refused once, never asked again";
      EXPECT_EQ(kt::file_size(dir.file("vokestrum.tmp")), 16 << 20);
    }
    if (c.cancel_at != 0) {
      ASSERT_EQ(g_range_calls[c.cancel_at - 1].flags, kWaitFlags);
      for (size_t i = static_cast<size_t>(c.cancel_at); i < g_range_calls.size(); ++i) {
        EXPECT_NE(g_range_calls[i].flags, kWaitFlags) << "a wait after the cancel, call " << i;
      }
    }
  }
}

TEST(Fill, TruncatesAnExistingFileAndKeepsItsPermissions) {
  kt::TempDir dir;
  const std::string path = dir.file("vokestrum.tmp");
  make_file(path, 32ull << 20, 0600);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 4ull << 20, nullptr, nullptr), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fill, NeverFollowsASymlinkAtThePath) {
  kt::TempDir dir;
  const std::string victim = dir.file("victim");
  const std::string link = dir.file("vokestrum.tmp");
  make_file(victim, 4096);
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  kt::HeldFile held(dir.path);
  EXPECT_EQ(ks_file_fill(&held.f, 8ull << 20, nullptr, nullptr), -ELOOP);
  EXPECT_LT(held.f.held_fd, 0) << "nothing at the path is ours";
  EXPECT_EQ(kt::file_size(victim), 4096);
  ks_file* f = ks_file_open(&held.f, 0, 1, nullptr);
  EXPECT_EQ(f, nullptr);
}

TEST(Fill, FailsInAMissingDirectory) {
  kt::HeldFile held("/nonexistent-kestrum");
  EXPECT_EQ(held.f.dir_fd, -1);
  EXPECT_EQ(ks_file_fill(&held.f, 4 << 20, nullptr, nullptr), -ENOENT);
  EXPECT_LT(held.f.held_fd, 0);
}

TEST(Fill, DiskFullFailsAndDeletesTheFile) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir dir("/tmp");
  ASSERT_TRUE(kt::mount_fs("tmpfs", dir.path, "size=8m"));
  const std::string path = dir.file("vokestrum.tmp");
  std::atomic<double> pct{0.0};
  kt::HeldFile held(dir.path);
  EXPECT_EQ(ks_file_fill(&held.f, 64ull << 20, nullptr, &pct), -ENOSPC);
  EXPECT_LT(held.f.held_fd, 0) << "the file was ours, and the fill removed it";
  EXPECT_FALSE(kt::exists(path));
  EXPECT_LT(pct.load(), 100.0);
}

// The share of `path`'s pages that are in the page cache (mmap + mincore;
// mapping touches none of them). -1 when it cannot be told.
double resident_share(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  double share = -1;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t len = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> in_core((len + page - 1) / page);
      if (mincore(map, len, in_core.data()) == 0) {
        size_t resident = 0;
        for (unsigned char c : in_core) resident += c & 1;
        share = static_cast<double>(resident) / static_cast<double>(in_core.size());
      }
      munmap(map, len);
    }
  }
  close(fd);
  return share;
}

int refuse_advice(int, off_t, off_t, int) { return EIO; }

// A page-cached file system of its own: ext4 on a loop device, from an image
// in `dir`, mounted at `dir`/mnt with `options` (may be empty).
bool mount_ext4_image(const std::string& dir, const std::string& options) {
  const std::string image = dir + "/ext4.img";
  const std::string mnt = dir + "/mnt";
  const std::string cmd = "truncate -s 128M '" + image + "' && mkfs.ext4 -q -F '" + image +
                          "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && mount -o loop" +
                          (options.empty() ? "" : "," + options) + " '" + image + "' '" + mnt +
                          "' 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

// Without the advice the flushed file stays resident (the case shows that
// the fixture can tell); with it the tests start from the device. Refused
// advice does not fail the fill.
TEST(Fill, LeavesTheFlushedFileOutOfThePageCache) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir dir("/tmp");
  const kt::LoopLock loop_lock;  // until the process ends, and its mount with it
  if (!mount_ext4_image(dir.path, "")) GTEST_SKIP() << "cannot mount a loop-backed ext4";
  const std::string path = dir.path + "/mnt/vokestrum.tmp";
  struct Case {
    const char* what;
    bool refuse;
    double min_share, max_share;
  };
  const Case cases[] = {
      {"advice taken", false, 0.0, 0.02},
      {"advice refused", true, 0.9, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::SysGuard guard;
    if (c.refuse) g_ks_sys.posix_fadvise = refuse_advice;
    kt::HeldFile held(dir.path + "/mnt");
    ASSERT_EQ(ks_file_fill(&held.f, 64ull << 20, nullptr, nullptr), 0);
    const double share = resident_share(path);
    EXPECT_GE(share, c.min_share);
    EXPECT_LE(share, c.max_share);
    EXPECT_EQ(ks_file_delete(&held.f), 0);
  }
  EXPECT_EQ(umount((dir.path + "/mnt").c_str()), 0);
}

// --- Open, close, delete ----------------------------------------------------

int g_opens = 0;
std::string g_unlink_first;  // removed just before each open when set
int counting_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  ++g_opens;
  if (!g_unlink_first.empty()) unlink(g_unlink_first.c_str());
  return ::openat(dir_fd, name, flags, mode);
}

bool has_direct(const ks_file* f) { return (fcntl(f->fd, F_GETFL) & O_DIRECT) != 0; }

TEST(Open, UsesDirectIoWhereTheFileSystemAllowsIt) {
  kt::TempDir dir;
  kt::HeldFile held(dir.path);
  hold_sized(&held, 1 << 20);
  for (int32_t write : {0, 1}) {
    int32_t err = -1;
    ks_file* f = ks_file_open(&held.f, write, 1, &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(has_direct(f));
    EXPECT_EQ(fcntl(f->fd, F_GETFL) & O_ACCMODE, write ? O_WRONLY : O_RDONLY);
    EXPECT_NE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0);
    ks_file_close(f);
  }
  ks_file* f = ks_file_open(&held.f, 0, 0, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(has_direct(f));
  ks_file_close(f);
  ks_file_close(nullptr);
}

TEST(Open, FallsBackToBufferedIoOnRamfs) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir dir("/tmp");
  ASSERT_TRUE(kt::mount_fs("ramfs", dir.path, nullptr));
  kt::HeldFile held(dir.path);
  hold_sized(&held, 1 << 20);
  kt::SysGuard guard;
  g_ks_sys.openat = counting_openat;
  g_opens = 0;
  int32_t err = -1;
  ks_file* f = ks_file_open(&held.f, 0, 1, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(g_opens, 2);
  EXPECT_FALSE(has_direct(f));
  ks_file_close(f);
}

// A small ext4 image, made with mkfs.ext4 and mounted at `dir` through a
// loop device with `options`; unmounted on scope exit, which releases the
// loop device. Needs a private mount namespace.
struct Ext4Mount {
  Ext4Mount(const std::string& image, const std::string& dir, const char* options)
      : dir(dir) {
    const std::string make = "truncate -s 32M " + image + " && mkfs.ext4 -q -F " + image +
                             " >/dev/null 2>&1";
    const std::string mount = "mount -o loop," + std::string(options) + " " + image + " " +
                              dir + " >/dev/null 2>&1";
    mounted = system(make.c_str()) == 0 && system(mount.c_str()) == 0;
  }
  ~Ext4Mount() {
    if (mounted) umount2(dir.c_str(), 0);
  }
  Ext4Mount(const Ext4Mount&) = delete;
  Ext4Mount& operator=(const Ext4Mount&) = delete;
  kt::LoopLock lock;  // first in, last out: held from the attach to the detach
  std::string dir;
  bool mounted = false;
};

// Whether the kernel answers STATX_DIOALIGN for the file at `path`.
bool kernel_reports_dioalign(const std::string& path) {
  struct statx stx = {};
  return statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &stx) == 0 &&
         (stx.stx_mask & STATX_DIOALIGN) != 0;
}

// The mode the open obtained, on the file systems as this kernel (7.3)
// has them: ramfs refuses O_DIRECT; ext4 takes it and reports its
// alignment, except with data=journal, where it reports zero alignments
// and serves transfers from the page cache; tmpfs takes O_DIRECT (since
// 6.6) but leaves STATX_DIOALIGN out of its answer, so the mode stays
// direct, unconfirmed (its transfers are memory copies either way).
TEST(Open, ReportsTheModeObtainedOnRealFileSystems) {
  KT_REQUIRE_MOUNTS();
  constexpr int32_t kAsTheKernelSays = -1;  // confirmed exactly when statx answers
  struct Case {
    const char* what;
    const char* fs;  // "shm", or the type mounted: "ramfs", "ext4"
    const char* options;
    int32_t direct;
    int32_t want_mode;
    int32_t want_checked;
    bool want_o_direct;
  };
  const Case kCases[] = {
      {"tmpfs", "shm", nullptr, 1, KS_IO_DIRECT, kAsTheKernelSays, true},
      {"tmpfs, buffered asked", "shm", nullptr, 0, KS_IO_NOT_ASKED, 1, false},
      {"ramfs refuses O_DIRECT", "ramfs", nullptr, 1, KS_IO_REFUSED, 1, false},
      {"ext4", "ext4", "data=ordered", 1, KS_IO_DIRECT, 1, true},
      {"ext4 with data=journal", "ext4", "data=journal", 1, KS_IO_PAGE_CACHE, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir images("/tmp");
    kt::TempDir dir(strcmp(c.fs, "shm") == 0 ? "/dev/shm" : "/tmp");
    std::unique_ptr<Ext4Mount> ext4;
    if (strcmp(c.fs, "ramfs") == 0) {
      ASSERT_TRUE(kt::mount_fs("ramfs", dir.path, nullptr));
    } else if (strcmp(c.fs, "ext4") == 0) {
      ext4 = std::make_unique<Ext4Mount>(images.file("ext4.img"), dir.path, c.options);
      if (!ext4->mounted) {
        GTEST_SKIP() << "cannot make or loop-mount an ext4 image here";
      }
    }
    const std::string path = dir.file("vokestrum.tmp");
    kt::HeldFile held(dir.path);
    hold_sized(&held, 1 << 20);
    if (c.want_mode == KS_IO_PAGE_CACHE && !kernel_reports_dioalign(path)) {
      printf("skipped \"%s\": this kernel does not report STATX_DIOALIGN\n", c.what);
      continue;
    }
    for (int32_t write : {0, 1}) {
      ks_file* f = ks_file_open(&held.f, write, c.direct, nullptr);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->io_mode, c.want_mode);
      const int32_t want_checked = c.want_checked == kAsTheKernelSays
                                       ? (kernel_reports_dioalign(path) ? 1 : 0)
                                       : c.want_checked;
      EXPECT_EQ(f->io_checked, want_checked);
      EXPECT_EQ(has_direct(f), c.want_o_direct);
      ks_file_close(f);
    }
  }
}

int no_statx(int, const char*, int, unsigned int, struct statx*) {
  errno = ENOSYS;
  return -1;
}

int statx_without_dioalign(int fd, const char* path, int flags, unsigned int mask,
                           struct statx* out) {
  const int r = ::statx(fd, path, flags, mask, out);
  out->stx_mask &= ~STATX_DIOALIGN;
  out->stx_dio_mem_align = 0;
  out->stx_dio_offset_align = 0;
  return r;
}

// A kernel that cannot say (no statx, or no STATX_DIOALIGN in its answer:
// before 6.1) leaves a direct open direct, unconfirmed.
TEST(Open, DirectStaysUnconfirmedWhenTheKernelCannotTell) {
  kt::TempDir dir("/var/tmp");
  kt::HeldFile held(dir.path);
  hold_sized(&held, 1 << 20);
  for (auto fake : {no_statx, statx_without_dioalign}) {
    kt::SysGuard guard;
    g_ks_sys.statx = fake;
    ks_file* f = ks_file_open(&held.f, 0, 1, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->io_mode, KS_IO_DIRECT);
    EXPECT_EQ(f->io_checked, 0);
    ks_file_close(f);
  }
}

// The file vanishes between the identity check and the open: the open's
// own error, one open, nothing created.
TEST(Open, ReportsTheSystemErrorWithoutRetryingOrCreating) {
  kt::TempDir dir;
  const std::string missing = dir.file("vokestrum.tmp");
  for (int32_t write : {0, 1}) {
    for (bool with_error : {true, false}) {
      kt::HeldFile held(dir.path);
      hold_sized(&held, 1 << 20);
      kt::SysGuard guard;
      g_ks_sys.openat = counting_openat;
      g_unlink_first = missing;
      g_opens = 0;
      int32_t err = 0;
      EXPECT_EQ(ks_file_open(&held.f, write, 1, with_error ? &err : nullptr), nullptr);
      g_unlink_first.clear();
      EXPECT_EQ(err, with_error ? ENOENT : 0);
      EXPECT_EQ(g_opens, 1);
      EXPECT_FALSE(kt::exists(missing));
    }
  }
}

TEST(Delete, RemovesTheFileOrReportsFailure) {
  kt::TempDir dir;
  const std::string path = dir.file("vokestrum.tmp");
  kt::HeldFile held(dir.path);
  hold_sized(&held, 4096);
  EXPECT_EQ(ks_file_delete(&held.f), 0);
  EXPECT_FALSE(kt::exists(path));
  EXPECT_LT(held.f.held_fd, 0);
  EXPECT_EQ(ks_file_delete(&held.f), -ENOENT);
}

// Another file renamed over the name is not ours: it stays, and the record
// lets go of the file it held.
TEST(Delete, LeavesAFileSwappedInAtTheName) {
  kt::TempDir dir;
  const std::string path = dir.file("vokestrum.tmp");
  kt::HeldFile held(dir.path);
  hold_sized(&held, 4096);
  make_file(dir.file("other"), 100);
  ASSERT_EQ(rename(dir.file("other").c_str(), path.c_str()), 0);
  EXPECT_EQ(ks_file_delete(&held.f), -ESTALE);
  EXPECT_LT(held.f.held_fd, 0);
  EXPECT_EQ(kt::file_size(path), 100);
}

// --- Runner -----------------------------------------------------------------

struct RunFixture {
  explicit RunFixture(uint64_t size, int32_t write) : held(dir.path) {
    path = dir.file("vokestrum.tmp");
    hold_sized(&held, size);
    file = ks_file_open(&held.f, write, 1, nullptr);
  }
  ~RunFixture() { ks_file_close(file); }
  kt::TempDir dir;
  kt::HeldFile held;
  std::string path;
  ks_file* file = nullptr;
};

test_spec spec_of(int32_t is_read, int32_t is_random, uint32_t block, int32_t threads,
                  int32_t duration_ms) {
  return test_spec{is_read, is_random, block, threads, duration_ms};
}

bool result_is_zero(const test_result& r) {
  return r.done.load() == 0 && r.mbps.load() == 0.0 && r.iops.load() == 0.0 &&
         r.lat_us.load() == 0.0;
}

TEST(Runner, ValidatesThreadsAndBlockSize) {
  RunFixture fx(1 << 20, 0);
  ASSERT_NE(fx.file, nullptr);
  struct Case { const char* what; int32_t threads; uint32_t block; uint64_t size; int32_t want; };
  const Case cases[] = {
      {"no threads", 0, 4096, 1 << 20, -EINVAL},
      {"65 threads", 65, 4096, 1 << 20, -EINVAL},
      {"block size 0", 1, 0, 1 << 20, -EINVAL},
      {"block above file", 1, 8192, 4096, -EINVAL},
      {"one thread", 1, 4096, 1 << 20, 0},
      {"64 threads", 64, 4096, 1 << 20, 0},
      {"block equal to file", 2, 1 << 20, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_spec spec = spec_of(1, 1, c.block, c.threads, 0);
    test_result r;
    r.done = 7;
    r.mbps = 1.0;
    EXPECT_EQ(ks_run_test(fx.file, c.size, &spec, nullptr, nullptr, &r), c.want);
    EXPECT_EQ(r.done.load(), c.want == 0 ? 1 : 0);
    if (c.want != 0) {
      EXPECT_TRUE(result_is_zero(r));
    }
  }
}

std::mutex g_off_mu;
std::vector<off_t> g_offsets;
ssize_t recording_pread(int fd, void* buf, size_t n, off_t off) {
  {
    std::lock_guard<std::mutex> lock(g_off_mu);
    g_offsets.push_back(off);
  }
  return ::pread(fd, buf, n, off);
}
ssize_t recording_pwrite(int fd, const void* buf, size_t n, off_t off) {
  {
    std::lock_guard<std::mutex> lock(g_off_mu);
    g_offsets.push_back(off);
  }
  return ::pwrite(fd, buf, n, off);
}

std::vector<off_t> offsets_of_run(ks_file* f, uint64_t size, const test_spec& spec) {
  kt::SysGuard guard;
  g_offsets.clear();
  g_ks_sys.pread = recording_pread;
  g_ks_sys.pwrite = recording_pwrite;
  test_result r;
  EXPECT_EQ(ks_run_test(f, size, &spec, nullptr, nullptr, &r), 0);
  return g_offsets;
}

TEST(Runner, SequentialBlocksRunInOrderAndWrap) {
  RunFixture fx(4 * 4096 + 100, 0);  // four whole blocks and a tail
  const test_spec spec = spec_of(1, 0, 4096, 1, 1);
  const std::vector<off_t> offs = offsets_of_run(fx.file, 4 * 4096 + 100, spec);
  ASSERT_FALSE(offs.empty());
  for (size_t i = 0; i < offs.size(); ++i) EXPECT_EQ(offs[i], static_cast<off_t>((i % 4) * 4096));
}

TEST(Runner, RandomBlocksFollowTheFixedWorkerSeeds) {
  const uint64_t gib = 1ull << 30;  // sparse: costs no memory
  struct Case { const char* what; int32_t is_read; off_t first_block; };
  const Case cases[] = {{"read", 1, 133180}, {"write", 0, 118128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture fx(gib, c.is_read ? 0 : 1);
    ASSERT_NE(fx.file, nullptr);
    const test_spec spec = spec_of(c.is_read, 1, 4096, 1, 1);
    const std::vector<off_t> a = offsets_of_run(fx.file, gib, spec);
    const std::vector<off_t> b = offsets_of_run(fx.file, gib, spec);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], c.first_block * 4096);
    const size_t common = std::min(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + common, b.begin()));
  }
}

TEST(Runner, WriteTestWritesTheWorkerPatternAndSparesTheTail) {
  const uint64_t size = 3 * 4096 + 100;
  RunFixture fx(size, 1);
  const int probe = open(fx.path.c_str(), O_RDWR);
  ASSERT_GE(probe, 0);
  const char tail[100] = {'t', 'a', 'i', 'l'};
  ASSERT_EQ(pwrite(probe, tail, sizeof tail, 3 * 4096), 100);
  const test_spec spec = spec_of(0, 0, 4096, 1, 1);
  test_result r;
  ASSERT_EQ(ks_run_test(fx.file, size, &spec, nullptr, nullptr, &r), 0);
  EXPECT_EQ(word_at(probe, 0), 0xDC2B29B0AFD2083Cull);
  char after[100];
  ASSERT_EQ(pread(probe, after, sizeof after, 3 * 4096), 100);
  EXPECT_EQ(memcmp(after, tail, sizeof tail), 0);
  close(probe);
}

TEST(Runner, MeasuresARealTestAndPublishesTheLiveFigure) {
  const uint64_t size = 16ull << 20;
  RunFixture fx(size, 0);
  const test_spec spec = spec_of(1, 1, 4096, 4, 600);
  std::atomic<int32_t> cancel{0};
  std::atomic<double> live{0.0};
  test_result r;
  const double t0 = ks_now_ms();
  ASSERT_EQ(ks_run_test(fx.file, size, &spec, &cancel, &live, &r), 0);
  const double took = ks_now_ms() - t0;
  EXPECT_GE(took, 600.0);
  EXPECT_EQ(r.done.load(std::memory_order_acquire), 1);
  EXPECT_GT(r.mbps.load(), 0.0);
  EXPECT_GT(r.lat_us.load(), 0.0);
  // MB/s and IOPS come from the same transfers over the same elapsed time.
  EXPECT_NEAR(r.mbps.load(), r.iops.load() * 4096 / 1e6, r.mbps.load() * 1e-9);
  EXPECT_EQ(live.load(), r.mbps.load());
}

TEST(Runner, PresetCancelStopsBeforeAnyTransfer) {
  RunFixture fx(1 << 20, 0);
  kt::SysGuard guard;
  g_offsets.clear();
  g_ks_sys.pread = recording_pread;
  const test_spec spec = spec_of(1, 0, 4096, 8, 60000);
  std::atomic<int32_t> cancel{1};
  std::atomic<double> live{-1.0};
  test_result r;
  EXPECT_EQ(ks_run_test(fx.file, 1 << 20, &spec, &cancel, &live, &r), KS_CANCELLED);
  EXPECT_TRUE(result_is_zero(r));
  EXPECT_TRUE(g_offsets.empty());
  EXPECT_EQ(live.load(), -1.0);  // no pass sampled
}

TEST(Runner, CancelDuringTheTestEndsWithinAPass) {
  RunFixture fx(1 << 20, 0);
  const test_spec spec = spec_of(1, 1, 4096, 2, 60000);
  struct Cancel {
    std::atomic<int32_t> flag{0};
    std::atomic<bool> returned{false};  // the run ended (say, failed) first
    test_detail detail{};
  };
  auto c = std::make_unique<Cancel>();
  std::atomic<int32_t>& cancel = c->flag;
  test_detail* const detail = &c->detail;
  test_result r;
  // Cancels once a pass has been sampled with a transfer in it (not after a
  // fixed time, which a loaded machine may spend before the test has even
  // started), so the test is certain to have measured what the detail keeps.
  ks_thread* canceller = ks_thread_start(
      [](void* p) {
        auto* c = static_cast<Cancel*>(p);
        while (!c->returned.load() &&
               (c->detail.intervals.load(std::memory_order_acquire) < 1 ||
                c->detail.ops.load(std::memory_order_relaxed) == 0)) {
          ks_sleep_ms(1);
        }
        c->flag.store(1);
      },
      c.get());
  ASSERT_NE(canceller, nullptr);
  EXPECT_EQ(ks_run_test(fx.file, 1 << 20, &spec, &cancel, nullptr, &r, detail),
            KS_CANCELLED);
  c->returned = true;
  ks_thread_join(canceller);
  EXPECT_TRUE(result_is_zero(r));
  // The detail keeps what was measured until the cancel.
  EXPECT_EQ(detail->phase.load(), KS_DETAIL_FINAL);
  EXPECT_GE(detail->intervals.load(), 1);
  EXPECT_GT(detail->ops.load(), 0u);
}

constexpr bool kRecordsLatency = KESTRUM_LATENCY_HISTOGRAM != 0;

// What a measured test's detail holds: every completed transfer in the
// merged histogram, whose bounds enclose the mean latency, and one
// interval per full pass, each at least a pass long, whose bytes add up to
// no more than the test moved.
TEST(Runner, DetailHoldsEveryTransferAndOneIntervalPerPass) {
  const uint64_t size = 16ull << 20;
  RunFixture fx(size, 0);
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const test_spec spec = spec_of(1, 1, 4096, threads, 1000);
    test_result r;
    auto d = std::make_unique<test_detail>();
    ASSERT_EQ(ks_run_test(fx.file, size, &spec, nullptr, nullptr, &r, d.get()), 0);
    EXPECT_EQ(d->phase.load(std::memory_order_acquire), KS_DETAIL_FINAL);
    EXPECT_EQ(d->io_mode, fx.file->io_mode);
    EXPECT_EQ(d->io_checked, fx.file->io_checked);
    EXPECT_EQ(d->worker_errors, 0);
    EXPECT_EQ(d->worker_errno, 0);
    const uint64_t ops = d->ops.load();
    ASSERT_GT(ops, 0u);
    if (kRecordsLatency) {
      EXPECT_EQ(d->histogram.count, ops);
      const double mean_ns = r.lat_us.load() * 1000.0;
      EXPECT_LE(static_cast<double>(d->histogram.min_ns), mean_ns + 1.0);
      EXPECT_GE(static_cast<double>(d->histogram.max_ns), mean_ns - 1.0);
    } else {
      EXPECT_EQ(d->histogram.count, 0u);
    }
    const int32_t n = d->intervals.load();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 1000 / KS_SAMPLE_MS);
    double bytes = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_GE(d->interval_ms[k].load(), static_cast<double>(KS_SAMPLE_MS));
      bytes += d->interval_mbps[k].load() * 1e6 * d->interval_ms[k].load() / 1000.0;
    }
    EXPECT_LE(bytes, static_cast<double>(ops) * 4096.0 * (1 + 1e-9));
  }
}

// The workers' buffers and descriptors: one mapping per test, each worker
// transferring with a buffer of its own inside it, apart from the others,
// the range 2 MiB-aligned for 1 MiB blocks; and, with more than one
// worker, through a descriptor of its own on the same file (shared only
// where a second open fails). Mapping and descriptors are released when
// the test returns.
struct seen_transfer {
  uintptr_t buf;
  int fd;
  dev_t dev;
  ino_t ino;
};
std::mutex g_buf_mu;
std::vector<std::pair<std::thread::id, seen_transfer>> g_bufs;
std::vector<std::pair<uintptr_t, size_t>> g_maps;
std::vector<std::pair<uintptr_t, size_t>> g_unmaps;
// The workers seen so far, and how many the test starts: the sampler's
// sleep waits for all of them (holding_usleep), so that every worker has
// transferred before the test's time can end, however late the scheduler
// runs the last one.
std::set<std::thread::id> g_workers;
size_t g_want_workers = 0;
std::condition_variable g_all_workers;

void note_buffer(int fd, const void* buf) {
  struct stat st = {};
  fstat(fd, &st);
  std::lock_guard<std::mutex> lock(g_buf_mu);
  const bool first = g_workers.insert(std::this_thread::get_id()).second;
  // A worker's first transfer is always kept, whatever the others did.
  if (first || g_bufs.size() < 100000) {
    g_bufs.emplace_back(std::this_thread::get_id(),
                        seen_transfer{reinterpret_cast<uintptr_t>(buf), fd, st.st_dev, st.st_ino});
  }
  if (first && g_workers.size() == g_want_workers) g_all_workers.notify_all();
}
// Only the sampler sleeps during a timed test. A worker that never came
// within 30 s is left to the assertion that counts them.
int holding_usleep(useconds_t usec) {
  {
    std::unique_lock<std::mutex> lock(g_buf_mu);
    g_all_workers.wait_for(lock, std::chrono::seconds(30),
                           [] { return g_workers.size() >= g_want_workers; });
  }
  return ::usleep(usec);
}
ssize_t buffer_pread(int fd, void* buf, size_t n, off_t off) {
  note_buffer(fd, buf);
  return ::pread(fd, buf, n, off);
}
ssize_t buffer_pwrite(int fd, const void* buf, size_t n, off_t off) {
  note_buffer(fd, buf);
  return ::pwrite(fd, buf, n, off);
}
int refuse_reopen(const char* path, int flags, mode_t mode) {
  if (strncmp(path, "/proc/self/fd/", 14) == 0) {
    errno = EMFILE;
    return -1;
  }
  return ::open(path, flags, mode);
}
void* noting_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  void* p = ::mmap(addr, len, prot, flags, fd, off);
  std::lock_guard<std::mutex> lock(g_buf_mu);
  if (p != MAP_FAILED) g_maps.emplace_back(reinterpret_cast<uintptr_t>(p), len);
  return p;
}
int noting_munmap(void* addr, size_t len) {
  {
    std::lock_guard<std::mutex> lock(g_buf_mu);
    g_unmaps.emplace_back(reinterpret_cast<uintptr_t>(addr), len);
  }
  return ::munmap(addr, len);
}

TEST(Runner, EachWorkerHasItsOwnBufferInsideTheTestsArenaAndItsOwnDescriptor) {
  struct Case {
    const char* what;
    int32_t is_read;
    uint32_t block;
    int32_t threads;
    uintptr_t want_align;
    bool reopen_refused;
  };
  const Case kCases[] = {
      {"eight 1 MiB readers", 1, 1048576, 8, KS_HUGE_PAGE, false},
      {"one 1 MiB writer", 0, 1048576, 1, KS_HUGE_PAGE, false},
      {"32 4 KiB readers", 1, 4096, 32, 4096, false},
      {"three 1 MiB writers", 0, 1048576, 3, KS_HUGE_PAGE, false},
      {"32 4 KiB writers whose second opens are refused", 0, 4096, 32, 4096, true},
  };
  const uint64_t size = 16ull << 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunFixture fx(size, c.is_read ? 0 : 1);
    ASSERT_NE(fx.file, nullptr);
    struct stat held = {};
    ASSERT_EQ(fstat(fx.file->fd, &held), 0);
    g_bufs.clear();
    g_maps.clear();
    g_unmaps.clear();
    g_workers.clear();
    g_want_workers = static_cast<size_t>(c.threads);
    const int fds = kt::open_fd_count();
    {
      kt::SysGuard guard;
      g_ks_sys.pread = buffer_pread;
      g_ks_sys.pwrite = buffer_pwrite;
      g_ks_sys.mmap = noting_mmap;
      g_ks_sys.munmap = noting_munmap;
      g_ks_sys.usleep = holding_usleep;
      if (c.reopen_refused) g_ks_sys.open = refuse_reopen;
      const test_spec spec = spec_of(c.is_read, 1, c.block, c.threads, 300);
      test_result r;
      ASSERT_EQ(ks_run_test(fx.file, size, &spec, nullptr, nullptr, &r), 0);
    }
    EXPECT_EQ(kt::open_fd_count(), fds) << "every worker's descriptor closed";
    ASSERT_EQ(g_maps.size(), 1u) << "one mapping for the test's buffers";
    ASSERT_EQ(g_unmaps, g_maps) << "the whole mapping released";
    const uintptr_t lo = g_maps[0].first;
    const uintptr_t hi = lo + g_maps[0].second;
    std::map<std::thread::id, std::set<uintptr_t>> by_worker;
    std::map<std::thread::id, std::set<int>> fds_of;
    std::set<int> all_fds;
    for (const auto& [tid, seen] : g_bufs) {
      by_worker[tid].insert(seen.buf);
      fds_of[tid].insert(seen.fd);
      all_fds.insert(seen.fd);
      EXPECT_EQ(seen.dev, held.st_dev);
      EXPECT_EQ(seen.ino, held.st_ino) << "a descriptor of the very test file";
    }
    ASSERT_EQ(by_worker.size(), static_cast<size_t>(c.threads)) << "every worker transferred";
    for (const auto& [tid, set] : fds_of) EXPECT_EQ(set.size(), 1u) << "one descriptor each";
    const bool own = c.threads > 1 && !c.reopen_refused;
    EXPECT_EQ(all_fds.size(), own ? static_cast<size_t>(c.threads) : 1u);
    if (!own) {
      EXPECT_EQ(*all_fds.begin(), fx.file->fd);
    }
    std::vector<uintptr_t> bufs;
    for (const auto& [tid, set] : by_worker) {
      ASSERT_EQ(set.size(), 1u) << "a worker keeps one buffer";
      bufs.push_back(*set.begin());
    }
    std::sort(bufs.begin(), bufs.end());
    EXPECT_EQ(bufs.front() % c.want_align, 0u);
    for (size_t i = 0; i < bufs.size(); ++i) {
      EXPECT_GE(bufs[i], lo);
      EXPECT_LE(bufs[i] + c.block, hi);
      EXPECT_EQ(bufs[i] % 4096, 0u);
      if (i > 0) {
        EXPECT_GE(bufs[i] - bufs[i - 1], c.block) << "buffers overlap";
      }
    }
  }
}

std::string thp_mode() {
  FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (f == nullptr) return "";
  char line[128] = {};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* open = read ? strchr(line, '[') : nullptr;
  const char* close = open != nullptr ? strchr(open, ']') : nullptr;
  return close != nullptr ? std::string(open + 1, close) : "";
}

// The detail's buffer kind of one read test, run in a child process (so
// that `no_thp` can disable huge pages for it alone): 1 huge, 0 pages, -1
// when the test failed.
int buffer_kind_in_child(const std::string& path_dir, uint32_t block, int32_t threads,
                         bool no_thp) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (no_thp && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) _exit(3);
    kt::HeldFile held(path_dir);
    int code = 4;
    if (ks_file_fill(&held.f, 16ull << 20, nullptr, nullptr) == 0) {
      ks_file* f = ks_file_open(&held.f, 0, 1, nullptr);
      const test_spec spec = {1, 1, block, threads, 300};
      test_result r;
      auto d = std::make_unique<test_detail>();
      if (f != nullptr && ks_run_test(f, 16ull << 20, &spec, nullptr, nullptr, &r, d.get()) == 0) {
        code = d->huge_buffers;
      }
      ks_file_close(f);
      ks_file_delete(&held.f);
    }
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code <= 1 ? code : -1;
}

TEST(Runner, DetailSaysHugeForMiBBuffersOnHugePagesAndPagesOtherwise) {
  const std::string mode = thp_mode();
  const bool thp = mode == "always" || mode == "madvise";
  struct Case {
    const char* what;
    uint32_t block;
    int32_t threads;
    bool no_thp;
    int want;  // -2: huge where the kernel grants THP, else pages
  };
  const Case kCases[] = {
      {"one 1 MiB buffer", 1048576, 1, false, -2},
      {"eight 1 MiB buffers", 1048576, 8, false, -2},
      {"4 KiB buffers are never huge", 4096, 32, false, 0},
      {"huge pages disabled for the process", 1048576, 8, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.want == -2 && !thp) {
      printf("skipped: transparent huge pages are '%s' here\n", mode.c_str());
      continue;
    }
    kt::TempDir dir;
    EXPECT_EQ(buffer_kind_in_child(dir.path, c.block, c.threads, c.no_thp),
              c.want == -2 ? 1 : c.want);
  }
}

// --- Signals ----------------------------------------------------------------

// A host may install a signal handler without SA_RESTART (the kestrum
// command does). A signal that reaches a thread inside a transfer on a file
// system that lets it interrupt the request then ends that call with EINTR
// before anything moved; the fill and the workers repeat such a call, so a
// storm of signals at every thread fails neither the fill nor a test.

void ignore_signal(int) {}

// Sends SIGUSR1, handled without SA_RESTART, to every thread of the process
// but itself and `spare` about once a millisecond while it lives. Returns
// from its construction once the first round has been sent.
struct SignalStorm {
  explicit SignalStorm(long spare) {
    struct sigaction sa = {};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old);
    sender = std::thread([this, spare] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      const long self = static_cast<long>(syscall(SYS_gettid));
      while (!stop.load()) {
        DIR* d = opendir("/proc/self/task");
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
          const long tid = strtol(e->d_name, nullptr, 10);
          if (tid <= 0 || tid == self || tid == spare) continue;
          syscall(SYS_tgkill, static_cast<long>(getpid()), tid, SIGUSR1);
          sent.fetch_add(1);
        }
        if (d != nullptr) closedir(d);
        usleep(1000);
      }
    });
    while (sent.load() == 0) usleep(1000);
  }
  ~SignalStorm() {
    stop = true;
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;
  struct sigaction old = {};
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread sender;
};

// Counts, through the system-call table, the transfers that a signal
// interrupted and those that a thread completed after it had seen one.
std::atomic<int> g_eintr_seen{0};
std::atomic<int> g_done_after_eintr{0};
thread_local bool t_saw_eintr = false;

ssize_t note_interrupt(ssize_t r) {
  const int err = errno;
  if (r < 0 && err == EINTR) {
    t_saw_eintr = true;
    g_eintr_seen.fetch_add(1);
  } else if (r > 0 && t_saw_eintr) {
    g_done_after_eintr.fetch_add(1);
  }
  errno = err;
  return r;
}
ssize_t noting_pread(int fd, void* buf, size_t n, off_t off) {
  return note_interrupt(::pread(fd, buf, n, off));
}
ssize_t noting_pwrite(int fd, const void* buf, size_t n, off_t off) {
  return note_interrupt(::pwrite(fd, buf, n, off));
}

// The sleep of the thread that calls ks_run_test: the first sleep of every
// sampling pass (a full KS_SAMPLE_MS) waits with SIGUSR1 unblocked only until
// the storm's next signal has been handled and then fails with EINTR, as a
// sleep that a signal cut short does; the storm never spares that thread, so
// every pass is certainly cut short. Its later sleeps are real ones (which
// the storm may cut as well).
std::atomic<long> g_sampler_tid{0};
std::atomic<int> g_sleeps_cut{0};

int sleep_cut_by_the_storm(useconds_t usec) {
  if (static_cast<long>(syscall(SYS_gettid)) != g_sampler_tid.load() ||
      usec != static_cast<useconds_t>(KS_SAMPLE_MS) * 1000) {
    return ::usleep(usec);
  }
  sigset_t usr1;
  sigset_t old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  sigset_t wait = old;
  sigdelset(&wait, SIGUSR1);
  sigsuspend(&wait);  // returns once a signal's handler has run
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_sleeps_cut.fetch_add(1);
  errno = EINTR;
  return -1;
}

// The sampler's sleep is cut short by every signal; it sleeps on, so each
// interval of the series is a full pass and a test keeps no more of them
// than its duration has passes.
TEST(Interrupts, SignalsCutNoSamplingPassShort) {
  const uint64_t size = 8ull << 20;
  RunFixture fx(size, 0);
  SignalStorm storm(0);
  kt::SysGuard guard;
  g_sampler_tid = static_cast<long>(syscall(SYS_gettid));
  g_sleeps_cut = 0;
  g_ks_sys.usleep = sleep_cut_by_the_storm;
  const test_spec spec = spec_of(1, 1, 4096, 1, 1000);
  test_result r;
  auto d = std::make_unique<test_detail>();
  ASSERT_EQ(ks_run_test(fx.file, size, &spec, nullptr, nullptr, &r, d.get()), 0);
  const int32_t n = d->intervals.load();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 1000 / KS_SAMPLE_MS);
  for (int32_t k = 0; k < n; ++k) EXPECT_GE(d->interval_ms[k].load(), KS_SAMPLE_MS) << k;
  EXPECT_GE(g_sleeps_cut.load(), n);
  EXPECT_GT(storm.sent.load(), 0);
}

TEST(Interrupts, SignalStormFailsNeitherTheFillNorATest) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir dir("/tmp");
  // Interrupted fill writes only at the start of a 4 MiB chunk: a later
  // request of the same write would make it short, which is a failure.
  kt::FuseFs fs(2000, 4u << 20);
  if (!fs.mount(dir.path)) GTEST_SKIP() << "no FUSE mount here";
  while (fs.server_tid.load() == 0) usleep(1000);
  const std::string path = dir.file("vokestrum.tmp");
  const uint64_t size = 8ull << 20;
  SignalStorm storm(fs.server_tid.load());
  kt::HeldFile held(dir.path);
  // The storm lands inside a request only by chance (a loaded machine can
  // starve the sender): the fixture makes sure of one interrupted write and
  // the interrupted flush by signalling the thread that waits in each.
  fs.interrupt_next(FUSE_WRITE, 1, SIGUSR1);
  fs.interrupt_next(FUSE_FSYNC, 1, SIGUSR1);
  ASSERT_EQ(ks_file_fill(&held.f, size, nullptr, nullptr), 0);
  EXPECT_GT(fs.interrupted_writes.load(), 0) << "the fixture interrupted no fill write";
  EXPECT_GT(fs.interrupted_flushes.load(), 0) << "the fixture interrupted no flush";
  EXPECT_EQ(fs.holds_expired.load(), 0) << "a held request saw no interrupt";
  EXPECT_EQ(kt::file_size(path), static_cast<long>(size));
  fs.set_align(4096);
  kt::SysGuard guard;
  g_ks_sys.pread = noting_pread;
  g_ks_sys.pwrite = noting_pwrite;
  for (int32_t is_read : {1, 0}) {
    SCOPED_TRACE(is_read != 0 ? "read" : "write");
    fs.reset_counts();
    g_eintr_seen = 0;
    g_done_after_eintr = 0;
    fs.interrupt_next(is_read != 0 ? FUSE_READ : FUSE_WRITE, 1, SIGUSR1);
    ks_file* f = ks_file_open(&held.f, is_read == 0 ? 1 : 0, 1, nullptr);
    ASSERT_NE(f, nullptr);
    const test_spec spec = spec_of(is_read, 1, 4096, 4, 500);
    test_result r;
    EXPECT_EQ(ks_run_test(f, size, &spec, nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.done.load(), 1);
    EXPECT_GT(r.iops.load(), 0.0);
    const int interrupted =
        is_read != 0 ? fs.interrupted_reads.load() : fs.interrupted_writes.load();
    EXPECT_GT(interrupted, 0) << "the fixture interrupted no transfer";
    EXPECT_EQ(g_eintr_seen.load(), interrupted);
    EXPECT_GT(g_done_after_eintr.load(), 0) << "an interrupted worker went on";
    EXPECT_EQ(fs.holds_expired.load(), 0) << "a held request saw no interrupt";
    ks_file_close(f);
  }
  EXPECT_GT(storm.sent.load(), 0);
}

}  // namespace
