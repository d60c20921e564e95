// The library's threads on their small fixed stack: every thread asks for
// KS_THREAD_STACK and gets it, and the deepest use of the driver and the
// workers on each path (a full run of every test, a failed fill, a failed
// test, a cancel) leaves at least half of it free. Each thread runs on a
// larger stack painted with a pattern; after its body the untouched part
// shows how deep it went.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kestrum.h"
#include "platform.h"
#include "testutil.h"

namespace {

constexpr size_t kPainted = 4 * KS_THREAD_STACK;
constexpr unsigned char kPaint = 0xA5;

struct Painted {
  void* (*body)(void*);
  void* arg;
  unsigned char* stack;
};

std::mutex g_mu;
std::vector<Painted*> g_threads;  // released after the joins
std::atomic<size_t> g_deepest{0};
std::atomic<int> g_other_sizes{0};  // creates that asked for another stack

// Runs the body, then finds the lowest byte of its stack that was written.
void* painted_tramp(void* p) {
  Painted* t = static_cast<Painted*>(p);
  void* r = t->body(t->arg);
  size_t untouched = 0;
  while (untouched < kPainted && t->stack[untouched] == kPaint) ++untouched;
  const size_t used = kPainted - untouched;
  size_t prev = g_deepest.load();
  while (used > prev && !g_deepest.compare_exchange_weak(prev, used)) {
  }
  return r;
}

int painted_create(pthread_t* th, const pthread_attr_t* attr, void* (*body)(void*),
                   void* arg) {
  size_t asked = 0;
  if (attr == nullptr || pthread_attr_getstacksize(attr, &asked) != 0 ||
      asked != KS_THREAD_STACK) {
    g_other_sizes.fetch_add(1);
  }
  void* stack = mmap(nullptr, kPainted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (stack == MAP_FAILED) return EAGAIN;
  memset(stack, kPaint, kPainted);
  Painted* t = new Painted{body, arg, static_cast<unsigned char*>(stack)};
  pthread_attr_t mine;
  pthread_attr_init(&mine);
  pthread_attr_setstack(&mine, stack, kPainted);
  const int r = ::pthread_create(th, &mine, painted_tramp, t);
  pthread_attr_destroy(&mine);
  if (r != 0) {
    munmap(stack, kPainted);
    delete t;
    return r;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_threads.push_back(t);
  return 0;
}

void release_stacks() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (Painted* t : g_threads) {
    munmap(t->stack, kPainted);
    delete t;
  }
  g_threads.clear();
}

// What a thread that does nothing takes of its stack: glibc puts the
// thread's control block and the static thread-local storage of every
// loaded module at its top.
size_t empty_thread_use() {
  g_deepest = 0;
  kt::SysGuard guard;
  g_ks_sys.pthread_create = painted_create;
  pthread_t t;
  EXPECT_EQ(ks_thread_create(&t, [](void*) -> void* { return nullptr; }, nullptr), 0);
  pthread_join(t, nullptr);
  release_stacks();
  return g_deepest.load();
}

// A real thread of the library (no painted stack) runs on the fixed size,
// not on the default stack that glibc's refusal of a too small one leads to.
TEST(ThreadStack, TheLibrarysThreadsGetTheFixedSize) {
  pthread_t t;
  size_t got = 0;
  ASSERT_EQ(ks_thread_create(
                &t,
                [](void* p) -> void* {
                  pthread_attr_t attr;
                  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, static_cast<size_t*>(p));
                    pthread_attr_destroy(&attr);
                  }
                  return nullptr;
                },
                &got),
            0);
  pthread_join(t, nullptr);
  EXPECT_GE(got, KS_THREAD_STACK);
  EXPECT_LE(got, KS_THREAD_STACK + 65536);
}

ssize_t failing_pread(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

struct PathCase {
  const char* what;
  bool missing_dir;
  uint32_t mask;
  bool fail_reads;
  int32_t cancel_after_ms;  // 0: run to the end
  int32_t want_state;
};

TEST(ThreadStack, EveryPathStaysWellInsideTheFixedStack) {
  const PathCase kCases[] = {
      {"every test", false, KESTRUM_ALL_TESTS, false, 0, KESTRUM_STATE_DONE},
      {"the fill fails", true, 0x01, false, 0, KESTRUM_STATE_ERROR},
      {"every worker fails", false, 0x10, true, 0, KESTRUM_STATE_ERROR},
      {"cancelled during a test", false, 0x10, false, 500, KESTRUM_STATE_CANCELLED},
  };
  const size_t baseline = empty_thread_use();
  ASSERT_LT(baseline, KS_THREAD_STACK) << "the thread-local storage leaves nothing";
  size_t deepest = 0;
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    const std::string where = c.missing_dir ? dir.path + "/missing" : dir.path;
    g_deepest = 0;
    g_other_sizes = 0;
    {
      kt::SysGuard guard;
      g_ks_sys.pthread_create = painted_create;
      if (c.fail_reads) g_ks_sys.pread = failing_pread;
      const int32_t id = kestrum_start(where.c_str(), 64, c.mask, 1000);
      ASSERT_GE(id, 0);
      if (c.cancel_after_ms > 0) {
        ks_sleep_ms(c.cancel_after_ms);
        kestrum_cancel(id);
      }
      kt::wait_for_state(id, KESTRUM_STATE_DONE);
      EXPECT_EQ(kestrum_status(id), c.want_state) << kestrum_result(id);
      kestrum_free(id);
    }
    release_stacks();
    EXPECT_EQ(g_other_sizes.load(), 0) << "a thread without the fixed stack";
    const size_t used = g_deepest.load();
    printf("%s: deepest stack use %zu bytes of %zu (an empty thread: %zu)\n", c.what, used,
           KS_THREAD_STACK, baseline);
    EXPECT_GT(used, 0u);
    // At least half of what the thread-local storage leaves stays free, for
    // a host's signal handler and the loader. (ThreadSanitizer's runtime
    // touches more or less of its state from thread to thread, so a path
    // may seem to use less than the empty thread.)
    const size_t own = used > baseline ? used - baseline : 0;
    EXPECT_LT(own, (KS_THREAD_STACK - baseline) / 2);
    deepest = std::max(deepest, used);
  }
  RecordProperty("deepest_stack_bytes", static_cast<int>(deepest));
}

}  // namespace
