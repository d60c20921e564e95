// Unloading the library while its sessions run. A host may dlclose the
// library at any time; its threads must not go on executing unmapped code,
// and the test files they were writing must not stay behind. The library
// is the built shared object, loaded by path; this test links none of its
// code.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kestrum.h"
#include "testutil.h"

namespace {

const char kLibrary[] = KESTRUM_SO;
const char kFileName[] = "vokestrum.tmp";

struct Api {
  void* handle = nullptr;
  decltype(&kestrum_start) start = nullptr;
  decltype(&kestrum_status) status = nullptr;
  decltype(&kestrum_cancel) cancel = nullptr;
  decltype(&kestrum_free) free = nullptr;
  decltype(&kestrum_result) result = nullptr;
};

template <typename F>
void bind(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
}

bool load(Api* api) {
  api->handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (api->handle == nullptr) return false;
  bind(api->handle, "kestrum_start", &api->start);
  bind(api->handle, "kestrum_status", &api->status);
  bind(api->handle, "kestrum_cancel", &api->cancel);
  bind(api->handle, "kestrum_free", &api->free);
  bind(api->handle, "kestrum_result", &api->result);
  return api->start && api->status && api->cancel && api->free && api->result;
}

bool still_loaded() {
  void* h = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}


void wait_state(const Api& api, int32_t id, int32_t at_least) {
  while (api.status(id) < at_least) usleep(1000);
}

// Sessions in every phase when the library goes: one pending, one filling
// a large file, two inside tests with 32 and 8 workers, one ended and never
// freed.
TEST(Unload, DlcloseWhileSessionsRunEndsThemAndLeavesNothing) {
  std::vector<std::unique_ptr<kt::TempDir>> dirs;
  for (int i = 0; i < 4; ++i) dirs.push_back(std::make_unique<kt::TempDir>());
  const int threads = kt::baseline_threads();
  const int fds = kt::open_fd_count();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Api api;
    ASSERT_TRUE(load(&api)) << dlerror();
    const int32_t in_test32 = api.start(dirs[0]->path.c_str(), 64, 0x10, 60000);
    const int32_t in_test8 = api.start(dirs[1]->path.c_str(), 64, 0x02, 60000);
    ASSERT_GE(in_test32, 0);
    ASSERT_GE(in_test8, 0);
    wait_state(api, in_test32, KESTRUM_STATE_RUNNING);
    wait_state(api, in_test8, KESTRUM_STATE_RUNNING);
    int32_t last;
    if (round == 0) {
      // An ended session that is never freed keeps its slot until unload.
      last = api.start(dirs[2]->path.c_str(), 64, 1, 1000);
      ASSERT_GE(last, 0);
      api.cancel(last);
      wait_state(api, last, KESTRUM_STATE_DONE);
    } else {
      last = api.start(dirs[2]->path.c_str(), 2048, 1, 60000);  // a long fill
      ASSERT_GE(last, 0);
      wait_state(api, last, KESTRUM_STATE_PREPARING);
    }
    const int32_t pending = api.start(dirs[3]->path.c_str(), 64, 0xFF, 60000);
    ASSERT_GE(pending, 0);
    // The 32 and 8 workers of the two tests are up. Their tests last a
    // minute, so the count is certain to be reached; no shorter wait is.
    while (kt::thread_count() < threads + 40) usleep(1000);
    const double t0 = ks_now_ms();
    EXPECT_EQ(dlclose(api.handle), 0);
    const double took = ks_now_ms() - t0;
    EXPECT_FALSE(still_loaded());
    EXPECT_EQ(kt::settled_threads(threads), threads);
    EXPECT_EQ(kt::open_fd_count(), fds);
    for (const auto& d : dirs) EXPECT_FALSE(kt::exists(d->file(kFileName))) << d->path;
    printf("unload: dlclose with 4 sessions took %.0f ms\n", took);
  }
}

// A reloaded library starts from an empty table: slot 0 is free again, and
// a run goes through to its result.
TEST(Unload, ReloadedLibraryStartsFromAnEmptyTable) {
  kt::TempDir dir;
  {
    std::vector<std::unique_ptr<kt::TempDir>> dirs;
    Api api;
    ASSERT_TRUE(load(&api)) << dlerror();
    for (int32_t i = 0; i < 4; ++i) {
      dirs.push_back(std::make_unique<kt::TempDir>());
      ASSERT_EQ(api.start(dirs.back()->path.c_str(), 64, 1, 1000), i);
    }
    ASSERT_EQ(api.start(dir.path.c_str(), 64, 1, 1000), KESTRUM_E_FULL);
    ASSERT_EQ(dlclose(api.handle), 0);
  }
  Api api;
  ASSERT_TRUE(load(&api)) << dlerror();
  const int32_t id = api.start(dir.path.c_str(), 64, 0x40, 1000);
  EXPECT_EQ(id, 0);
  wait_state(api, id, KESTRUM_STATE_DONE);
  EXPECT_EQ(api.status(id), KESTRUM_STATE_DONE);
  EXPECT_NE(std::string(api.result(id)).find("\"state\":3"), std::string::npos);
  api.free(id);
  EXPECT_EQ(dlclose(api.handle), 0);
  EXPECT_FALSE(kt::exists(dir.file(kFileName)));
}

}  // namespace
