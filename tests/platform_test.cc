#include "platform.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "gtest/gtest.h"
#include "io_posix.h"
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
  EXPECT_GE(slept, 250.0);
  EXPECT_LT(slept, 1000.0);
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
