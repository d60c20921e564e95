#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "gtest/gtest.h"
#include "test_file.h"
#include "testutil.h"

namespace {

int fixed_clock(clockid_t, struct timespec* ts) {
  ts->tv_sec = 1;
  ts->tv_nsec = 500000;
  return 0;
}

TEST(Clock, ConvertsSecondsAndNanosecondsToFractionalMilliseconds) {
  kt::SysGuard guard;
  g_ks_sys.clock_gettime = fixed_clock;
  EXPECT_DOUBLE_EQ(ks_now_ms(), 1000.5);
}

TEST(Clock, IsMonotonicAndResolvesBelowAMillisecond) {
  double prev = ks_now_ms();
  double smallest_step = 1e9;
  for (int i = 0; i < 100000; ++i) {
    const double now = ks_now_ms();
    ASSERT_GE(now, prev);
    if (now > prev && now - prev < smallest_step) smallest_step = now - prev;
    prev = now;
  }
  EXPECT_LT(smallest_step, 0.01);
}

TEST(Clock, SleepLastsAtLeastItsDuration) {
  const double t0 = ks_now_ms();
  ks_sleep_ms(250);
  const double slept = ks_now_ms() - t0;
  // Only the lower bound is certain: a loaded machine may run the thread
  // late. Seam.SleepJoinAndStatGoThroughTheTable checks the unit passed on.
  EXPECT_GE(slept, 250.0);
}

int refuse_memalign(void**, size_t, size_t) { return ENOMEM; }

TEST(AlignedAlloc, AlignsTo4096AndReportsFailureAsNull) {
  for (size_t size : {size_t{1}, size_t{4096}, size_t{1048576}, size_t{4194304}}) {
    void* p = ks_aligned_alloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << size;
    ks_aligned_free(p);
  }
  ks_aligned_free(nullptr);
  kt::SysGuard guard;
  g_ks_sys.posix_memalign = refuse_memalign;
  EXPECT_EQ(ks_aligned_alloc(4096), nullptr);
}

// --- The arena of transfer buffers ----------------------------------------

TEST(Arena, AlignsAndSizesTheBuffersRangeAndReleasesItsMapping) {
  struct Case {
    const char* what;
    size_t buffer;
    int32_t count;
    int32_t huge;
    size_t want_align;
    size_t want_size;
  };
  const Case kCases[] = {
      {"one 1 MiB buffer: one whole huge page", 1048576, 1, 1, KS_HUGE_PAGE, KS_HUGE_PAGE},
      {"two 1 MiB buffers share a huge page", 1048576, 2, 1, KS_HUGE_PAGE, KS_HUGE_PAGE},
      {"eight 1 MiB buffers: four huge pages", 1048576, 8, 1, KS_HUGE_PAGE, 4 * KS_HUGE_PAGE},
      {"three 1 MiB buffers round up", 1048576, 3, 1, KS_HUGE_PAGE, 2 * KS_HUGE_PAGE},
      {"32 pages, ordinary", 4096, 32, 0, 4096, 32 * 4096},
      {"one page, ordinary", 4096, 1, 0, 4096, 4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ks_arena a;
    ASSERT_EQ(ks_arena_map(&a, c.buffer, c.count, c.huge), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.base) % c.want_align, 0u);
    EXPECT_EQ(a.size, c.want_size);
    // The range lies inside the mapping; a huge one with an ordinary page
    // of the mapping on either side.
    const size_t edge = c.huge != 0 ? 4096 : 0;
    EXPECT_GE(a.base, a.mapping + edge);
    EXPECT_LE(a.base + a.size + edge, a.mapping + a.mapping_size);
    // Zero-filled and writable across the whole range.
    EXPECT_EQ(a.base[0], 0);
    EXPECT_EQ(a.base[a.size - 1], 0);
    memset(a.base, 1, a.size);
    char* mapping = a.mapping;
    const size_t mapping_size = a.mapping_size;
    ks_arena_free(&a);
    EXPECT_EQ(a.base, nullptr);
    EXPECT_EQ(a.mapping, nullptr);
    // The whole mapping is gone: msync on an unmapped range says ENOMEM.
    EXPECT_EQ(msync(mapping, mapping_size, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
  ks_arena empty;
  ks_arena_free(&empty);  // holds nothing: left alone
  EXPECT_FALSE(ks_arena_is_huge(&empty));
}

void* refuse_mmap(void*, size_t, int, int, int, off_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}
int refuse_madvise(void*, size_t, int) {
  errno = EINVAL;
  return -1;
}

TEST(Arena, AMappingRefusedFailsAndARefusedAdviceDoesNot) {
  kt::SysGuard guard;
  ks_arena a;
  g_ks_sys.madvise = refuse_madvise;
  ASSERT_EQ(ks_arena_map(&a, 1048576, 2, 1), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.base) % KS_HUGE_PAGE, 0u);
  ks_arena_free(&a);
  g_ks_sys.mmap = refuse_mmap;
  EXPECT_EQ(ks_arena_map(&a, 1048576, 2, 1), -ENOMEM);
  EXPECT_EQ(a.base, nullptr);
  EXPECT_EQ(a.mapping, nullptr);
}

// The kernel's accounting read from a fixture in place of /proc/self/smaps:
// which mapping holds the arena, and how much of it is on huge pages.
std::string g_smaps_fixture;
std::string g_smaps_path;

int fixture_open(const char* path, int flags, mode_t mode) {
  if (strcmp(path, "/proc/self/smaps") == 0) return ::open(g_smaps_path.c_str(), flags, mode);
  return ::open(path, flags, mode);
}

// A mapping's header and the fields around AnonHugePages, as the kernel
// writes them.
std::string smaps_entry(uint64_t start, uint64_t end, uint64_t huge_kib,
                        const std::string& name = "") {
  char head[160];
  snprintf(head, sizeof head, "%012llx-%012llx rw-p 00000000 00:00 0 ",
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  const unsigned long long kib = (end - start) / 1024;
  std::string e = std::string(head) + name + "\n";
  e += "Size:           " + std::to_string(kib) + " kB\n";
  e += "Rss:            " + std::to_string(kib) + " kB\n";
  e += "Anonymous:      " + std::to_string(kib) + " kB\n";
  e += "AnonHugePages:  " + std::to_string(huge_kib) + " kB\n";
  e += "ShmemPmdMapped:        0 kB\nTHPeligible:    1\nVmFlags: rd wr mr mw me ac hg\n";
  return e;
}

TEST(Arena, HugeOnlyWhenTheAccountingShowsEveryPageOfTheRangeOnHugePages) {
  kt::TempDir dir;
  g_smaps_path = dir.file("smaps");
  const uint64_t base = 0x7f0000200000ull;
  const uint64_t size = 4 * KS_HUGE_PAGE;
  const uint64_t kib = size / 1024;
  const std::string long_name(300, 'x');  // a header longer than any line kept
  struct Case {
    const char* what;
    std::string smaps;
    bool want;
  };
  const Case kCases[] = {
      {"the range's own mapping, all huge",
       smaps_entry(0x400000, 0x500000, 0, "/usr/bin/" + long_name) +
           smaps_entry(base - 4096, base, 0) + smaps_entry(base, base + size, kib) +
           smaps_entry(base + size, base + size + 4096, 0),
       true},
      {"one huge page short", smaps_entry(base, base + size, kib - 2048), false},
      {"none resident", smaps_entry(base, base + size, 0), false},
      {"merged with a neighbour, all huge", smaps_entry(base - KS_HUGE_PAGE, base + size,
                                                         kib + 2048), true},
      {"merged with a neighbour whose pages could be the huge ones",
       smaps_entry(base - KS_HUGE_PAGE, base + size, kib), false},
      {"the mapping ends inside the range", smaps_entry(base, base + size - 4096, kib - 4),
       false},
      {"no mapping holds the range", smaps_entry(0x400000, 0x500000, 0), false},
      {"a mapping without the field", "7f0000200000-7f0000a00000 rw-p 00000000 00:00 0\n"
                                      "Size:  8192 kB\n", false},
      {"the field of the next mapping is not the range's",
       smaps_entry(base, base + size, 0) + smaps_entry(base + size, base + 2 * size, kib),
       false},
      {"nothing to read", "", false},
  };
  ks_arena a;
  a.base = reinterpret_cast<char*>(base);
  a.size = size;
  kt::SysGuard guard;
  g_ks_sys.open = fixture_open;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FILE* f = fopen(g_smaps_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.smaps.c_str(), f);
    fclose(f);
    EXPECT_EQ(ks_arena_is_huge(&a), c.want);
  }
  unlink(g_smaps_path.c_str());
  EXPECT_FALSE(ks_arena_is_huge(&a)) << "the accounting cannot be read";
}

// The real accounting: an arena of 1 MiB buffers, touched, is on huge pages
// wherever transparent huge pages are enabled or granted on advice; one
// whose advice is refused (THP disabled for the process) is not.
std::string thp_mode() {
  FILE* f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (f == nullptr) return "";
  char line[128] = {};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read) return "";
  const char* open = strchr(line, '[');
  const char* close = open != nullptr ? strchr(open, ']') : nullptr;
  return close != nullptr ? std::string(open + 1, close) : "";
}

TEST(Arena, TouchedBuffersLieOnHugePagesWhereTheKernelGrantsThem) {
  const std::string mode = thp_mode();
  if (mode != "always" && mode != "madvise") {
    GTEST_SKIP() << "transparent huge pages are '" << mode << "' here";
  }
  for (int32_t count : {1, 8}) {
    SCOPED_TRACE(count);
    ks_arena a;
    ASSERT_EQ(ks_arena_map(&a, 1048576, count, 1), 0);
    EXPECT_FALSE(ks_arena_is_huge(&a)) << "nothing resident yet";
    memset(a.base, 0, 1048576 * static_cast<size_t>(count));
    EXPECT_TRUE(ks_arena_is_huge(&a));
    ks_arena_free(&a);
  }
}

std::atomic<int> g_ran{0};
void body(void* arg) { g_ran.fetch_add(*static_cast<int*>(arg)); }

TEST(Thread, RunsTheBodyWithItsArgumentAndExitsWithNull) {
  int arg = 7;
  g_ran = 0;
  ks_thread* t = ks_thread_start(body, &arg);
  ASSERT_NE(t, nullptr);
  // Joined by hand to see the exit value, which ks_thread_join discards.
  void* exit_value = &arg;
  ASSERT_EQ(pthread_join(t->thread, &exit_value), 0);
  free(t);
  EXPECT_EQ(exit_value, nullptr);
  EXPECT_EQ(g_ran.load(), 7);

  t = ks_thread_start(body, &arg);
  ASSERT_NE(t, nullptr);
  ks_thread_join(t);  // returns only after the body has run
  EXPECT_EQ(g_ran.load(), 14);
  ks_thread_join(nullptr);
}

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}
void* no_memory(size_t, size_t) { return nullptr; }

TEST(Thread, StartFailureReturnsNullAndLeavesNothing) {
  kt::SysGuard guard;
  int arg = 1;
  g_ran = 0;
  g_ks_sys.pthread_create = refuse_thread;
  EXPECT_EQ(ks_thread_start(body, &arg), nullptr);  // ASan: handle released
  ks_sys_reset();
  g_ks_sys.calloc = no_memory;
  EXPECT_EQ(ks_thread_start(body, &arg), nullptr);
  EXPECT_EQ(g_ran.load(), 0);
}

// A host whose thread-local storage does not fit the fixed stack (glibc
// refuses that with EINVAL) gets the library's threads on the default
// stack; any other refusal is final.
std::atomic<int> g_creates{0};
int err_for_attr = 0;
int refuse_small_stack(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*),
                       void* arg) {
  g_creates.fetch_add(1);
  if (attr != nullptr) return err_for_attr;
  return ::pthread_create(t, nullptr, fn, arg);
}

TEST(Thread, FallsBackToTheDefaultStackOnlyWhenTheFixedOneIsRefusedAsTooSmall) {
  kt::SysGuard guard;
  g_ks_sys.pthread_create = refuse_small_stack;
  int arg = 1;
  g_ran = 0;
  err_for_attr = EINVAL;
  g_creates = 0;
  ks_thread* t = ks_thread_start(body, &arg);
  ASSERT_NE(t, nullptr);
  ks_thread_join(t);
  EXPECT_EQ(g_ran.load(), 1);
  EXPECT_EQ(g_creates.load(), 2);
  err_for_attr = EAGAIN;
  g_creates = 0;
  pthread_t raw;
  EXPECT_EQ(ks_thread_create(&raw, [](void*) -> void* { return nullptr; }, nullptr), EAGAIN);
  EXPECT_EQ(g_creates.load(), 1);
}

// The sleep, the join and the directory's identity reach the system only
// through the table, so a test can hold, count or fail each of them.
std::atomic<int> g_seam_calls{0};
useconds_t g_slept_us = 0;

int recording_usleep(useconds_t us) {
  g_seam_calls.fetch_add(1);
  g_slept_us = us;
  return 0;
}

int counting_join(pthread_t t, void** value) {
  g_seam_calls.fetch_add(1);
  return ::pthread_join(t, value);
}

int failing_fstat(int, struct stat*) {
  g_seam_calls.fetch_add(1);
  errno = EACCES;
  return -1;
}

TEST(Seam, SleepJoinAndStatGoThroughTheTable) {
  kt::SysGuard guard;
  g_ks_sys.usleep = recording_usleep;
  g_ks_sys.pthread_join = counting_join;
  g_ks_sys.fstat = failing_fstat;
  g_seam_calls = 0;
  ks_sleep_ms(250);
  EXPECT_EQ(g_slept_us, 250000u);
  ks_thread* t = ks_thread_start([](void*) {}, nullptr);
  ASSERT_NE(t, nullptr);
  ks_thread_join(t);
  ks_test_file root;
  ASSERT_EQ(ks_test_file_init(&root, "/"), 0);
  const ks_dir_id id = ks_dir_identity(&root);
  ks_test_file_release(&root);
  EXPECT_EQ(id.known, 0);
  EXPECT_EQ(g_seam_calls.load(), 3);
}

}  // namespace
