// Load and lifetime at the interface: a soak of start, cancel at a random
// moment and free across all four slots; several host threads racing for
// the slots; and the reports polled in a tight loop while runs change state
// under them. The library lives inside someone else's process, so every
// cycle must give back its descriptors, threads, memory and test file.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export.h"
#include "gtest/gtest.h"
#include "json_ref.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "platform.h"
#include "testutil.h"

namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif


// Resident memory after the allocator has returned its free pages, so that
// what it caches for reuse does not count as held.
long rss_kib() {
  malloc_trim(0);
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0;
  long resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---------------------------------------------------------------------------
// The soak. Four host threads, each on a directory of its own, run cycles
// of start, a wait drawn at random, cancel (or a free of the running
// session) and free; the lowest free slot goes to whichever thread starts
// next, so every slot serves every thread. The waits cover every phase:
// pending, the fill, the gap before the first test, and a running test.

struct SoakStats {
  std::atomic<int> cycles{0};
  std::atomic<int> final_state[6];
  std::atomic<int> state_at_cancel[6];
  std::atomic<int> freed_running{0};
  std::atomic<int> slot_used[KESTRUM_MAX_SESSIONS];
  std::atomic<int> files_left{0};
  std::atomic<int> bad_ids{0};
  std::atomic<int> bad_final{0};
};

void soak_thread(const std::string& dir, int cycles, uint32_t seed, SoakStats* st) {
  std::mt19937 rng(seed);
  const std::string path = dir + "/" + KESTRUM_TEST_FILE_NAME;
  for (int i = 0; i < cycles; ++i) {
    const uint32_t mask = 1u << (rng() % 8);
    const int32_t id = kestrum_start(dir.c_str(), 64, mask, 1000);
    if (id < 0 || id >= KESTRUM_MAX_SESSIONS) {
      st->bad_ids.fetch_add(1);
      continue;
    }
    st->slot_used[id].fetch_add(1);
    const int kind = static_cast<int>(rng() % 100);
    int delay_us = 0;
    if (kind < 25) {
      delay_us = 0;  // at once: mostly still pending
    } else if (kind < 92) {
      delay_us = static_cast<int>(rng() % 40000);  // mostly during the fill
    } else {
      delay_us = 40000 + static_cast<int>(rng() % 100000);  // mostly in a test
    }
    if (delay_us > 0) usleep(static_cast<useconds_t>(delay_us));
    if (kind % 10 == 9) {
      // Freed while it runs: free itself cancels and waits.
      st->freed_running.fetch_add(1);
    } else {
      const int32_t at_cancel = kestrum_status(id);
      if (at_cancel >= 0 && at_cancel <= 5) st->state_at_cancel[at_cancel].fetch_add(1);
      kestrum_cancel(id);
      kt::wait_for_state(id, KESTRUM_STATE_DONE);
      const int32_t final = kestrum_status(id);
      if (final < KESTRUM_STATE_DONE || final > KESTRUM_STATE_ERROR) st->bad_final.fetch_add(1);
      if (final >= 0 && final <= 5) st->final_state[final].fetch_add(1);
    }
    kestrum_free(id);
    if (kt::exists(path)) st->files_left.fetch_add(1);
    st->cycles.fetch_add(1);
  }
}

TEST(Soak, ThousandCancelledCyclesGiveBackEverything) {
  constexpr int kHosts = 4;
  constexpr int kCycles = 1000;
  // One allocator arena for all threads: glibc otherwise gives threads
  // arenas of their own (up to eight per core), each of which keeps about
  // one freed worker buffer resident, which would hide the library's own
  // memory behind the allocator's.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::unique_ptr<kt::TempDir>> dirs;
  for (int t = 0; t < kHosts; ++t) dirs.push_back(std::make_unique<kt::TempDir>());
  // Warm-up: the first cycles create the allocator's per-thread arenas and
  // the like, which stay; the baseline is taken after them.
  SoakStats warm;
  for (int t = 0; t < kHosts; ++t) soak_thread(dirs[t]->path, 3, 1000 + t, &warm);
  // glibc keeps the stacks of ended threads for reuse (up to 40 MiB of
  // them), so the most threads that ever ran at once stay resident as
  // stacks. The most the soak can have: every session in a 32-worker test.
  std::vector<int32_t> ids;
  for (int t = 0; t < kHosts; ++t) {
    ids.push_back(kestrum_start(dirs[t]->path.c_str(), 64, 0x10, 1000));
  }
  for (int32_t id : ids) kt::wait_for_state(id, KESTRUM_STATE_RUNNING);
  usleep(100000);
  for (int32_t id : ids) kestrum_free(id);
  const int fds = kt::open_fd_count();
  const int threads = kt::baseline_threads();
  const long rss = rss_kib();

  SoakStats st;
  const double t0 = ks_now_ms();
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHosts; ++t) {
    hosts.emplace_back(soak_thread, dirs[t]->path, kCycles / kHosts, 7u + t, &st);
  }
  for (std::thread& h : hosts) h.join();
  const double took_s = (ks_now_ms() - t0) / 1000.0;

  EXPECT_EQ(st.cycles.load(), kCycles);
  EXPECT_EQ(st.bad_ids.load(), 0);
  EXPECT_EQ(st.bad_final.load(), 0) << "a session ended outside 3, 4 and 5";
  EXPECT_EQ(st.files_left.load(), 0);
  for (int s = 0; s < KESTRUM_MAX_SESSIONS; ++s) EXPECT_GT(st.slot_used[s].load(), 0) << s;
  for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) EXPECT_EQ(kestrum_status(id), -1);
  EXPECT_EQ(kt::open_fd_count(), fds);
  EXPECT_EQ(kt::settled_threads(threads), threads);
  const long rss_after = rss_kib();
  // Measured: back within 200 KiB of the baseline. A single leaked write
  // buffer would exceed the bound. The sanitizers keep freed memory in
  // quarantine or shadow, and check leaks themselves.
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss, 1024) << "KiB";
  }

  printf("soak: %d cycles in %.1f s; slots %d/%d/%d/%d; state at cancel "
         "0:%d 1:%d 2:%d; final 3:%d 4:%d 5:%d; freed running %d; "
         "fds %d, threads %d, rss %ld -> %ld KiB\n",
         st.cycles.load(), took_s, st.slot_used[0].load(), st.slot_used[1].load(),
         st.slot_used[2].load(), st.slot_used[3].load(), st.state_at_cancel[0].load(),
         st.state_at_cancel[1].load(), st.state_at_cancel[2].load(),
         st.final_state[3].load(), st.final_state[4].load(), st.final_state[5].load(),
         st.freed_running.load(), fds, threads, rss, rss_after);
}

// ---------------------------------------------------------------------------
// A multi-threaded host: more threads than slots, each starting sessions on
// its own directory and polling, cancelling and freeing only its own ids.
// No two threads may ever hold one slot, and each thread must find its own
// directory in its session's report. ThreadSanitizer checks the rest.

constexpr int kRacers = 8;
std::atomic<int> g_owner[KESTRUM_MAX_SESSIONS];

struct RaceStats {
  std::atomic<int> started{0};
  std::atomic<int> full{0};
  std::atomic<int> shared_slot{0};
  std::atomic<int> bad_start{0};
  std::atomic<int> foreign_dir{0};
  std::atomic<int> bad_json{0};
  std::atomic<int> files_left{0};
  std::atomic<int> per_racer[kRacers];
  std::atomic<int> slot_owners[KESTRUM_MAX_SESSIONS];  // bit r: racer r held the slot
};

void racer(int me, const std::string& dir, int sessions, RaceStats* st) {
  std::mt19937 rng(100 + me);
  const std::string path = dir + "/" + KESTRUM_TEST_FILE_NAME;
  const std::string want_dir = kt::json_sanitized(dir);
  for (int i = 0; i < sessions;) {
    const int32_t id = kestrum_start(dir.c_str(), 64, 1u << (rng() % 8), 1000);
    if (id == KESTRUM_E_FULL) {
      st->full.fetch_add(1);
      usleep(rng() % 2000);
      continue;
    }
    ++i;
    if (id < 0 || id >= KESTRUM_MAX_SESSIONS) {
      st->bad_start.fetch_add(1);  // any other answer is wrong here
      continue;
    }
    int expected = -1;
    if (!g_owner[id].compare_exchange_strong(expected, me)) st->shared_slot.fetch_add(1);
    st->started.fetch_add(1);
    st->per_racer[me].fetch_add(1);
    st->slot_owners[id].fetch_or(1 << me);
    const int polls = static_cast<int>(rng() % 40);
    for (int p = 0; p < polls; ++p) {
      const int32_t state = kestrum_status(id);
      try {
        const json progress = json::parse(kestrum_progress(id));
        const json result = json::parse(kestrum_result(id));
        if (progress.at("state").get<int>() < state) st->bad_json.fetch_add(1);
        if (result.contains("dir") && result["dir"].get<std::string>() != want_dir) {
          st->foreign_dir.fetch_add(1);
        }
      } catch (const json::exception&) {
        st->bad_json.fetch_add(1);
      }
      usleep(rng() % 3000);
    }
    if (rng() % 2 == 0) {
      kestrum_cancel(id);
      kt::wait_for_state(id, KESTRUM_STATE_DONE);
    }
    g_owner[id].store(-1);  // before free: once freed, another may take it
    kestrum_free(id);
    if (kt::exists(path)) st->files_left.fetch_add(1);
    usleep(rng() % 2000);  // give the other threads a chance at the slot
  }
}

TEST(HostThreads, RacingThreadsNeverShareASlot) {
  for (std::atomic<int>& o : g_owner) o = -1;
  std::vector<std::unique_ptr<kt::TempDir>> dirs;
  for (int t = 0; t < kRacers; ++t) dirs.push_back(std::make_unique<kt::TempDir>());
  const int threads = kt::baseline_threads();
  const int fds = kt::open_fd_count();
  RaceStats st;
  std::atomic<int> stop{0};
  // Calls that need no id of their own, from yet another thread.
  std::thread observer([&] {
    while (stop.load() == 0) {
      if (strcmp(kestrum_version(), "1.0.0") != 0) st.bad_json.fetch_add(1);
      for (int32_t bad : {-1, 4, 1 << 30}) {
        if (kestrum_status(bad) != -1) st.bad_json.fetch_add(1);
        if (strcmp(kestrum_progress(bad), "{\"error\":\"bad id\"}") != 0) {
          st.bad_json.fetch_add(1);
        }
        kestrum_cancel(bad);
        kestrum_free(bad);
      }
      if (kestrum_start(nullptr, 64, 1, 1000) != KESTRUM_E_ARG) st.bad_json.fetch_add(1);
    }
  });
  std::vector<std::thread> racers;
  for (int t = 0; t < kRacers; ++t) racers.emplace_back(racer, t, dirs[t]->path, 15, &st);
  for (std::thread& r : racers) r.join();
  stop = 1;
  observer.join();
  EXPECT_EQ(st.shared_slot.load(), 0);
  EXPECT_EQ(st.bad_start.load(), 0);
  EXPECT_EQ(st.foreign_dir.load(), 0);
  EXPECT_EQ(st.bad_json.load(), 0);
  EXPECT_EQ(st.files_left.load(), 0);
  EXPECT_GT(st.full.load(), 0) << "the threads never contended for the slots";
  EXPECT_EQ(kt::settled_threads(threads), threads);
  EXPECT_EQ(kt::open_fd_count(), fds);
  for (int r = 0; r < kRacers; ++r) EXPECT_GT(st.per_racer[r].load(), 0) << r;
  for (int s = 0; s < KESTRUM_MAX_SESSIONS; ++s) {
    EXPECT_GT(__builtin_popcount(st.slot_owners[s].load()), 1)
        << "slot " << s << " never changed hands";
  }
  printf("race: %d sessions started, %d starts found the table full; per thread",
         st.started.load(), st.full.load());
  for (int r = 0; r < kRacers; ++r) printf(" %d", st.per_racer[r].load());
  printf("\n");
}

// ---------------------------------------------------------------------------
// The reports under load: one poller thread per session fetches progress,
// result and detail back to back for the whole run, while the driver changes state,
// test, figures and, for one session, switches to the error report. Every
// text must be one complete JSON object with the fields of its kind, and
// the directory must come back as written, whatever its bytes.

struct Poll {
  int32_t id;
  double cancel_after_ms;  // of running; -1: never cancel
  long cancel_after_polls;  // and not before this many polls while running
  int32_t duration_ms;
  std::string want_dir;
  long polls;
  long running_polls;
  int bad;
  int first_bad_line;
  std::string first_bad;
  int final_state;
};

bool progress_ok(const json& p) {
  static const char* kKeys[] = {"state",      "current_test", "test_index",
                                "tests_total", "tests_done",  "live_mbps",
                                "prep_pct",   "percent"};
  if (!p.is_object() || p.size() != 8) return false;
  for (const char* k : kKeys) {
    if (!p.contains(k)) return false;
  }
  const int state = p["state"].get<int>();
  const double percent = p["percent"].get<double>();
  return state >= 0 && state <= 5 && percent >= 0.0 && percent <= 100.0 &&
         p["tests_done"].get<int>() <= p["tests_total"].get<int>() &&
         p["current_test"].is_string();
}

bool result_ok(const json& r, const std::string& want_dir) {
  if (!r.is_object()) return false;
  const int state = r.at("state").get<int>();
  if (state == KESTRUM_STATE_ERROR) return r.size() == 2 && r.at("error").is_string();
  if (r.size() != 6 || r.at("version") != "1.0.0" || r.at("dir") != want_dir) return false;
  const json& rows = r.at("results");
  if (!rows.is_array() || rows.size() != 4) return false;
  for (const json& row : rows) {
    if (!row.at("test").is_string() || !row.at("read_mbps").is_number() ||
        !row.at("write_lat_us").is_number()) {
      return false;
    }
  }
  return true;
}

// The detail report while the run goes on: its tests in run order, each
// series with one length per figure, never more passes than a test of
// `duration_ms` has, and the errno of a failed run.
bool detail_ok(const json& d, int32_t duration_ms) {
  if (!d.is_object() || d.at("schema") != KESTRUM_DETAIL_SCHEMA) return false;
  const int state = d.at("state").get<int>();
  if (state < 0 || state > 5) return false;
  if (d.contains("errno") && (state != KESTRUM_STATE_ERROR || !d.at("errno").is_string())) {
    return false;
  }
  const json& tests = d.at("tests");
  if (!tests.is_array() || tests.size() > 2) return false;
  for (const json& t : tests) {
    const size_t n = t.at("mbps_over_time").size();
    if (n > static_cast<size_t>(duration_ms / 250) || t.at("interval_lengths_ms").size() != n) {
      return false;
    }
    if (!t.at("test").is_string() || !t.at("ops").is_number_unsigned()) return false;
    if (t.at("lat_us").at("p50").get<double>() > t.at("lat_us").at("max").get<double>()) {
      return false;
    }
  }
  return true;
}

void poller(Poll* p) {
  double running_since = -1.0;
  bool cancelled = false;
  for (;;) {
    const int32_t state = kestrum_status(p->id);
    const char* texts[3] = {kestrum_progress(p->id), kestrum_result(p->id),
                            kestrum_detail(p->id)};
    for (int k = 0; k < 3; ++k) {
      bool ok = false;
      try {
        const json j = json::parse(texts[k]);
        ok = k == 0 ? progress_ok(j) : k == 1 ? result_ok(j, p->want_dir) : detail_ok(j, p->duration_ms);
      } catch (const json::exception&) {
        ok = false;
      }
      if (!ok && p->bad++ == 0) p->first_bad = texts[k];
    }
    ++p->polls;
    if (state == KESTRUM_STATE_RUNNING) ++p->running_polls;
    if (state == KESTRUM_STATE_RUNNING && running_since < 0.0) running_since = ks_now_ms();
    if (state == KESTRUM_STATE_RUNNING && p->cancel_after_ms >= 0.0 && !cancelled &&
        ks_now_ms() - running_since > p->cancel_after_ms &&
        p->running_polls > p->cancel_after_polls) {
      kestrum_cancel(p->id);
      cancelled = true;
    }
    if (state >= KESTRUM_STATE_DONE) {
      p->final_state = state;
      return;
    }
  }
}

// Write opens of the session in `g_refusing_dir` fail with EACCES: that
// session switches to the error report after its read test.
std::string g_refusing_dir;
bool is_refusing_dir(int dir_fd) {
  struct stat held;
  struct stat refusing;
  return fstat(dir_fd, &held) == 0 && stat(g_refusing_dir.c_str(), &refusing) == 0 &&
         held.st_dev == refusing.st_dev && held.st_ino == refusing.st_ino;
}
int refuse_writes(int dir_fd, const char* name, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_WRONLY && (flags & O_CREAT) == 0 && is_refusing_dir(dir_fd)) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dir_fd, name, flags, mode);
}

TEST(Reports, PolledInATightLoopDuringRunsAlwaysParse) {
  kt::TempDir a_parent;
  // A directory name with everything JSON must escape or replace: quotes, a
  // backslash, control characters, invalid and valid UTF-8.
  const std::string hostile = a_parent.path +
                              "/q\"uo\\te \x01\x1f\t\x7f caf\xc3\xa9 \xff\xfe "
                              "\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xe2\x82 \xf0\x9f\x98\x80";
  ASSERT_EQ(mkdir(hostile.c_str(), 0755), 0) << strerror(errno);
  kt::TempDir b;
  kt::TempDir c;
  kt::TempDir d;
  g_refusing_dir = d.path;
  kt::SysGuard guard;
  g_ks_sys.openat = refuse_writes;

  // The cancelled session's test lasts a minute and is cancelled only once
  // it was polled more than 100 times while running, however slowly a
  // loaded machine polls: that many polls of a running session are certain.
  struct Run {
    std::string dir;
    uint32_t mask;
    int32_t duration_ms;
    double cancel_after_ms;
    long min_running_polls;
    int32_t want_final;
  };
  const Run kRuns[] = {
      {hostile, 0x03, 1000, -1, 1, KESTRUM_STATE_DONE},  // SEQ1M Q8T1 read and write
      {b.path, 0x30, 1000, -1, 1, KESTRUM_STATE_DONE},   // RND4K Q32T1 read and write
      {c.path, 0x05, KESTRUM_MAX_DURATION_MS, 500, 101,
       KESTRUM_STATE_CANCELLED},                          // cancelled in the first test
      {d.path, 0x0C, 1000, -1, 1, KESTRUM_STATE_ERROR},  // write open refused after the read
  };
  const int threads = kt::baseline_threads();
  std::vector<Poll> polls(4);
  std::vector<std::thread> pollers;
  for (size_t i = 0; i < 4; ++i) {
    const Run& r = kRuns[i];
    const int32_t id = kestrum_start(r.dir.c_str(), 64, r.mask, r.duration_ms);
    ASSERT_GE(id, 0);
    polls[i] = Poll{id, r.cancel_after_ms, r.min_running_polls - 1, r.duration_ms,
                    kt::json_sanitized(r.dir), 0, 0, 0, 0, "", -1};
  }
  for (Poll& p : polls) pollers.emplace_back(poller, &p);
  for (std::thread& t : pollers) t.join();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kRuns[i].mask);
    EXPECT_EQ(polls[i].bad, 0) << polls[i].first_bad;
    EXPECT_EQ(polls[i].final_state, kRuns[i].want_final);
    EXPECT_GE(polls[i].running_polls, kRuns[i].min_running_polls);
    printf("reports: session %d mask 0x%02x: %ld polls (%ld running), final state %d\n",
           polls[i].id, kRuns[i].mask, polls[i].polls, polls[i].running_polls,
           polls[i].final_state);
  }
  EXPECT_STREQ(kestrum_result(polls[3].id),
               "{\"state\":5,\"error\":\"open failed for SEQ1M Q1T1 Write (os error 13)\"}");
  const json failed = json::parse(kestrum_detail(polls[3].id));
  EXPECT_EQ(failed["errno"], "EACCES");
  EXPECT_EQ(failed["tests"].size(), 1u) << "the read ran, the write never opened";
  // The hostile directory, decoded, is the directory as the reference keeps it.
  const json r = json::parse(kestrum_result(polls[0].id));
  EXPECT_EQ(r["dir"].get<std::string>(), kt::json_sanitized(hostile));
  for (const Poll& p : polls) kestrum_free(p.id);
  EXPECT_EQ(kt::settled_threads(threads), threads);
  EXPECT_FALSE(kt::exists(hostile + "/" + KESTRUM_TEST_FILE_NAME));
}

}  // namespace
