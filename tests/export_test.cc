/*
 * Drives the library through its C interface and checks what a host sees: return codes, states,
 * the detail report and the files left on disk. Sessions run on their own threads, so a test
 * starts one, polls its status to a final state and then compares the fields of g_sessions[id].
 * The session table is shared by the whole process and several tests expect slot 0, so each test
 * that starts a session empties the table on leaving, through FreeAll. Failures come from real
 * file systems or from calls replaced in g_ks_sys, which must be in place before the start.
 */
#include "export.h"

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "testutil.h"

namespace {

using nlohmann::json;

// A start here is accepted, since the missing directory only shows when the run creates its file.
// Accepted rows therefore write nothing to disk.
constexpr const char* kMissingDir = "/nonexistent-kestrum-dir";

// Polls until the session reaches a final state and returns every distinct
// state seen, in order.
std::vector<int32_t> states_until_end(int32_t id) {
  std::vector<int32_t> seen;
  for (;;) {
    const int32_t s = kestrum_status(id);
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    // DONE is the lowest final state, so >= also covers CANCELLED and ERROR. A negative status
    // means an empty slot or a bad id; without that check the loop would never end. States shorter
    // than the 200 us pause can be missed.
    if (s >= KESTRUM_STATE_DONE || s < 0) return seen;
    usleep(200);
  }
}

int32_t wait_end(int32_t id) { return states_until_end(id).back(); }

// A session must never leave its test file behind once freed.
struct FreeAll {
  // Also runs when a failed ASSERT leaves the test early. Freeing an empty slot does nothing, so
  // it need not know which ids were used.
  ~FreeAll() {
    for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) kestrum_free(id);
  }
};

TEST(Start, RefusesArgumentsOutsideTheLimits) {
  FreeAll cleanup;
  // The slash counts too: 1 + 958 = 959 characters, the longest directory accepted. dir960 is one
  // longer and refused.
  const std::string dir959 = "/" + std::string(958, 'd');
  const std::string dir960 = "/" + std::string(959, 'd');
  struct Case {
    const char* what;
    const char* dir;
    int32_t size_mb;
    uint32_t mask;
    uint32_t duration_ms;
    bool ok;
  };
  // Most limits appear as a pair, the last value accepted and the first refused, such as 32768 and
  // 32769, so a limit moved by one fails a named row.
  const Case cases[] = {
      {"null dir", nullptr, 64, 1, 1000, false},
      {"empty dir", "", 64, 1, 1000, false},
      {"size 63", kMissingDir, 63, 1, 1000, false},
      {"size 64", kMissingDir, 64, 1, 1000, true},
      {"size 32768", kMissingDir, 32768, 1, 1000, true},
      {"size 32769", kMissingDir, 32769, 1, 1000, false},
      {"negative size", kMissingDir, -64, 1, 1000, false},
      {"mask 0", kMissingDir, 64, 0, 1000, false},
      {"mask 1", kMissingDir, 64, 1, 1000, true},
      {"mask 255", kMissingDir, 64, 255, 1000, true},
      {"mask 256", kMissingDir, 64, 256, 1000, false},
      {"duration 999", kMissingDir, 64, 1, 999, false},
      {"duration 1000", kMissingDir, 64, 1, 1000, true},
      {"duration 60000", kMissingDir, 64, 1, 60000, true},
      {"duration 60001", kMissingDir, 64, 1, 60001, false},
      {"dir of 959 characters", dir959.c_str(), 64, 1, 1000, true},
      {"dir of 960 characters", dir960.c_str(), 64, 1, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t id = kestrum_start(c.dir, c.size_mb, c.mask, c.duration_ms);
    if (!c.ok) {
      EXPECT_EQ(id, KESTRUM_E_ARG);
      continue;
    }
    // Slot 0 each time, because the previous accepted row was freed and a refused row takes no
    // slot.
    ASSERT_EQ(id, 0);
    // The cast comes before the shift because 32768 << 20 is 34359738368, beyond 32 bits.
    EXPECT_EQ(g_sessions[0].file_size, static_cast<uint64_t>(c.size_mb) << 20);
    EXPECT_EQ(std::string(g_sessions[0].dir), c.dir);
    kestrum_free(id);
  }
  // Slot 0 still holds the path of the last accepted row, as neither the free nor the refused 960
  // row rewrites it. The longest directory must take the 14 characters of the slash and file name
  // uncut.
  EXPECT_EQ(std::string(g_sessions[0].path), dir959 + "/vokestrum.tmp");
}

TEST(Start, ComposesTheTestFilePath) {
  struct Case { const char* dir; const char* path; };
  // A slash is added only when the directory does not end in one. Nothing else is normalised, so
  // "/data//" keeps both slashes.
  const Case cases[] = {
      {"/data", "/data/vokestrum.tmp"},
      {"/data/", "/data/vokestrum.tmp"},
      {"/", "/vokestrum.tmp"},
      {"/data//", "/data//vokestrum.tmp"},
      {"rel", "rel/vokestrum.tmp"},
  };
  for (const Case& c : cases) {
    char out[1200];
    compose_path(c.dir, out, sizeof out);
    EXPECT_STREQ(out, c.path) << c.dir;
  }
}

TEST(Slots, FourAtMostLowestFreeFirstAndBadIds) {
  FreeAll cleanup;
  // Distinct missing directories: each run fails at once but keeps its slot.
  const char* dirs[] = {"/nonexistent-a", "/nonexistent-b", "/nonexistent-c",
                        "/nonexistent-d", "/nonexistent-e"};
  for (int32_t i = 0; i < 4; ++i) ASSERT_EQ(kestrum_start(dirs[i], 64, 1, 1000), i);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(wait_end(i), KESTRUM_STATE_ERROR);
  EXPECT_EQ(kestrum_start(dirs[4], 64, 1, 1000), KESTRUM_E_FULL);
  // The arguments are judged before the table: a bad size gives E_ARG even though no slot is free.
  EXPECT_EQ(kestrum_start(dirs[4], 63, 1, 1000), KESTRUM_E_ARG);
  kestrum_free(1);
  EXPECT_EQ(kestrum_status(1), -1);
  kestrum_free(1);  // a second free does nothing
  kestrum_cancel(1);
  // Slot 1 is the only free one, so the new session must land there and leave its neighbours as
  // they were.
  EXPECT_EQ(kestrum_start(dirs[4], 64, 1, 1000), 1);
  for (int32_t bad : {-1, 4, 1000, INT32_MIN}) {
    EXPECT_EQ(kestrum_status(bad), -1);
    kestrum_cancel(bad);
    kestrum_free(bad);
  }
  EXPECT_EQ(kestrum_status(0), KESTRUM_STATE_ERROR);  // untouched by the above
}

// Every row's runner settings agree with what its label says: SEQ1M or
// RND4K, Qn for n threads, Read or Write; a pair shares its row name.
TEST(Plan, EachRowRunsWhatItsLabelNames) {
  for (int32_t i = 0; i < KS_TESTS; ++i) {
    const ks_plan_entry& e = KS_PLAN[i];
    SCOPED_TRACE(e.label);
    const std::string label = e.label;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    const bool random = label.rfind("RND4K Q", 0) == 0;
    EXPECT_TRUE(random || label.rfind("SEQ1M Q", 0) == 0);
    // Both prefixes are 7 characters long, so the rest starts at the number and stoi stops at the
    // T: "RND4K Q32T1 Read" gives 32.
    const int threads = std::stoi(label.substr(7));
    EXPECT_EQ(label, std::string(e.row_name) + (i % 2 == 0 ? " Read" : " Write"));
    // i - i % 2 is the read row of the pair: rows 4 and 5 both compare with row 4.
    EXPECT_EQ(std::string(e.row_name), KS_PLAN[i - i % 2].row_name);
    EXPECT_EQ(e.spec.is_read, i % 2 == 0 ? 1 : 0);
    EXPECT_EQ(e.spec.is_random, random ? 1 : 0);
    EXPECT_EQ(e.spec.block_size, random ? 4096u : 1048576u);
    EXPECT_EQ(e.spec.threads, threads);
    EXPECT_EQ(label.substr(label.find('T', 7)), i % 2 == 0 ? "T1 Read" : "T1 Write");
  }
}

TEST(Version, IsTheConstantText) {
  // The 1.0 interface's text, whatever the project's release number.
  EXPECT_STREQ(kestrum_version(), "1.0.0");
  // Compares addresses, not text: both calls must return the same storage.
  EXPECT_EQ(kestrum_version(), kestrum_version());
}

TEST(Run, GoesThroughEveryStateAndDeletesTheFile) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::string file = dir.file("vokestrum.tmp");
  const int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_SEQ1M_Q8T1_READ, 1000);
  ASSERT_GE(id, 0);
  std::vector<int32_t> seen = states_until_end(id);
  // The first poll may come after the driver has begun, never before start.
  const std::vector<int32_t> all = {0, 1, 2, 3};
  ASSERT_EQ(seen.back(), KESTRUM_STATE_DONE);
  // Polling may skip a state, so an ordered subset such as {1, 2, 3} passes, while a state outside
  // 0 to 3 fails.
  EXPECT_TRUE(std::includes(all.begin(), all.end(), seen.begin(), seen.end()));
  const bench_session& s = g_sessions[id];
  EXPECT_EQ(s.results[0].done.load(), 1);
  EXPECT_GT(s.results[0].mbps.load(), 0.0);
  for (int i = 1; i < KS_TESTS; ++i) EXPECT_EQ(s.results[i].done.load(), 0) << i;
  EXPECT_EQ(s.test_index.load(), 0);
  EXPECT_EQ(s.prep_pct.load(), 100.0);
  // After the end the live figure rests at the final result instead of the last sample.
  EXPECT_EQ(s.live_mbps.load(), s.results[0].mbps.load());
  // The detail of the one test, as the host reads it.
  const json d = json::parse(kestrum_detail(id));
  EXPECT_EQ(d["state"], KESTRUM_STATE_DONE);
  ASSERT_EQ(d["tests"].size(), 1u);
  const json& t = d["tests"][0];
  EXPECT_EQ(t["test"], "SEQ1M Q8T1 Read");
  EXPECT_EQ(t["done"], 1);
  // Holds only where the file system under the temporary directory accepts direct I/O.
  EXPECT_EQ(t["io"], "direct");
  EXPECT_GT(t["ops"].get<uint64_t>(), 0u);
  EXPECT_GE(t["mbps_over_time"].size(), 1u);
  EXPECT_EQ(t["worker_errors"], 0);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(file));
  EXPECT_EQ(kestrum_status(id), -1);
}

// Cancels session 0 from inside the fill's write, so the cancel lands while
// the state is PREPARING.
std::atomic<int> g_writes{0};
ssize_t write_then_cancel(int fd, const void* buf, size_t n) {
  // fetch_add returns the old count, so only the first write cancels. That write still goes
  // through, which is why one chunk is counted as done.
  if (g_writes.fetch_add(1) == 0) kestrum_cancel(0);
  return ::write(fd, buf, n);
}

TEST(Run, CancelDuringTheFillEndsCancelledWithNothingMeasured) {
  FreeAll cleanup;
  kt::SysGuard guard;
  kt::TempDir dir;
  g_writes = 0;
  g_ks_sys.write = write_then_cancel;
  // Must be slot 0, the id that the hook cancels.
  ASSERT_EQ(kestrum_start(dir.path.c_str(), 64, 255, 1000), 0);
  const std::vector<int32_t> seen = states_until_end(0);
  EXPECT_EQ(seen.back(), KESTRUM_STATE_CANCELLED);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), KESTRUM_STATE_RUNNING), seen.end());
  const bench_session& s = g_sessions[0];
  EXPECT_EQ(s.test_index.load(), -1);
  EXPECT_STREQ(s.error, "");
  // 64 MiB in 16 chunks is 4 MiB each, and 100 / 16 = 6.25 is exact in binary, so plain equality
  // holds.
  EXPECT_EQ(s.prep_pct.load(), 6.25);  // one chunk of 16 was written
  for (const test_result& r : s.results) EXPECT_EQ(r.done.load(), 0);
  kestrum_free(0);
  EXPECT_FALSE(kt::exists(dir.file("vokestrum.tmp")));
}

TEST(Run, CancelRightAfterStartPassesThroughPreparing) {
  FreeAll cleanup;
  kt::TempDir dir;
  const int32_t id = kestrum_start(dir.path.c_str(), 64, 255, 1000);
  ASSERT_GE(id, 0);
  // Where the driver stands at this moment is not fixed, so only the final state and the absence
  // of any test are checked.
  kestrum_cancel(id);
  EXPECT_EQ(wait_end(id), KESTRUM_STATE_CANCELLED);
  EXPECT_EQ(g_sessions[id].test_index.load(), -1);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file("vokestrum.tmp")));
}

TEST(Run, CancelDuringATestKeepsTheTestsMeasuredBefore) {
  FreeAll cleanup;
  kt::TempDir dir;
  // These are rows 6 and 7, run in that order. Once test_index is 7, row 6 has been measured and
  // row 7 is under way; the wait below also stops at a final state, so a failed run cannot hang
  // it.
  const uint32_t mask = KESTRUM_RND4K_Q1T1_READ | KESTRUM_RND4K_Q1T1_WRITE;
  const int32_t id = kestrum_start(dir.path.c_str(), 64, mask, 1000);
  ASSERT_GE(id, 0);
  while (g_sessions[id].test_index.load() != 7 && kestrum_status(id) < 3) usleep(1000);
  kestrum_cancel(id);
  EXPECT_EQ(wait_end(id), KESTRUM_STATE_CANCELLED);
  const bench_session& s = g_sessions[id];
  EXPECT_EQ(s.results[6].done.load(), 1);
  EXPECT_EQ(s.results[7].done.load(), 0);
  EXPECT_EQ(s.results[7].mbps.load(), 0.0);
  EXPECT_EQ(s.test_index.load(), 7);
  kestrum_cancel(id);  // after the end: no effect
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_CANCELLED);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file("vokestrum.tmp")));
}

TEST(Run, FreeWhileRunningJoinsAndLeavesNoFile) {
  FreeAll cleanup;
  kt::TempDir dir;
  const int32_t id = kestrum_start(dir.path.c_str(), 64, 255, 60000);
  ASSERT_GE(id, 0);
  while (kestrum_status(id) != KESTRUM_STATE_RUNNING) usleep(1000);
  const double t0 = ks_now_ms();
  kestrum_free(id);
  // Far below the 8 minutes the run would take, and above what a loaded
  // machine can make of one pass and a join.
  EXPECT_LT(ks_now_ms() - t0, 60000.0);
  // Free waits for the driver and drops its handle before returning, so the slot can be checked at
  // once.
  EXPECT_EQ(g_sessions[id].thread, nullptr);
  EXPECT_EQ(kestrum_status(id), -1);
  EXPECT_FALSE(kt::exists(dir.file("vokestrum.tmp")));
}

TEST(Run, CancelAfterTheEndLeavesDone) {
  FreeAll cleanup;
  kt::TempDir dir;
  const int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  ASSERT_EQ(wait_end(id), KESTRUM_STATE_DONE);
  kestrum_cancel(id);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_DONE);
}

TEST(Run, OneSessionPerDirectoryWhileItsDriverRuns) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::string with_slash = dir.path + "/";
  const int32_t a = kestrum_start(dir.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  ASSERT_GE(a, 0);
  const std::string link = dir.path + "-link";
  ASSERT_EQ(symlink(dir.path.c_str(), link.c_str()), 0);
  // All four name the same directory, so the check must compare what a path leads to, not its
  // text.
  const std::string other_spellings[] = {with_slash, dir.path + "//", dir.path + "/.", link};
  for (const std::string& d : other_spellings) {
    EXPECT_EQ(kestrum_start(d.c_str(), 64, 1, 1000), KESTRUM_E_ARG) << d;
  }
  unlink(link.c_str());
  kt::TempDir other;
  const int32_t b = kestrum_start(other.path.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  EXPECT_GE(b, 0);
  // The final state can show before the driver is finished. The directory is released only when
  // `active` falls to 0, hence the second wait.
  EXPECT_EQ(wait_end(a), KESTRUM_STATE_DONE);
  while (g_sessions[a].active.load() != 0) usleep(1000);
  // Ended but not freed: its file is gone, so the directory is free again.
  const int32_t c = kestrum_start(with_slash.c_str(), 64, KESTRUM_RND4K_Q1T1_READ, 1000);
  EXPECT_GE(c, 0);
}

struct ErrorCase {
  const char* what;
  // Row of the test that failed, or -1 when the run ended before any test.
  int32_t want_index;
  const char* want_error;
  int32_t want_errno;            // the cause the session keeps
  bool foreign_at_path = false;  // something not ours stands at the test path
};

void expect_error_run(const char* dir, uint32_t mask, const ErrorCase& c) {
  FreeAll cleanup;
  const int32_t id = kestrum_start(dir, 64, mask, 1000);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(id, 0);
  const std::vector<int32_t> seen = states_until_end(id);
  EXPECT_EQ(seen.back(), KESTRUM_STATE_ERROR);
  EXPECT_STREQ(g_sessions[id].error, c.want_error);
  EXPECT_EQ(g_sessions[id].error_errno.load(), c.want_errno);
  EXPECT_EQ(g_sessions[id].test_index.load(), c.want_index);
  // The detail report names the cause.
  const json d = json::parse(kestrum_detail(id));
  EXPECT_EQ(d["state"], KESTRUM_STATE_ERROR);
  // glibc gives the symbolic name here, such as "ENOENT", and the untranslated description below.
  EXPECT_EQ(d["errno"], strerrorname_np(c.want_errno));
  EXPECT_EQ(d["errno_text"], strerrordesc_np(c.want_errno));
  while (g_sessions[id].active.load(std::memory_order_acquire) != 0) usleep(1000);
  // Read only after `active` is 0, as the driver may still be deleting its file when ERROR first
  // shows.
  EXPECT_EQ(g_sessions[id].file_owned.load(), 0);  // the driver removed what it made
  kestrum_free(id);
  if (!c.foreign_at_path) {
    EXPECT_FALSE(kt::exists(std::string(dir) + "/vokestrum.tmp"));
  }
}

TEST(Run, MissingDirectoryFailsToCreateTheFile) {
  expect_error_run(kMissingDir, 1,
                   {"missing", -1, "failed to create test file (disk full or access denied)", ENOENT});
}

TEST(Run, SymlinkAtTheTestPathIsNeverFollowed) {
  kt::TempDir dir;
  const std::string victim = dir.file("victim");
  {
    const int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
  }
  ASSERT_EQ(symlink(victim.c_str(), dir.file("vokestrum.tmp").c_str()), 0);
  expect_error_run(dir.path.c_str(), 1,
                   {"symlink", -1, "failed to create test file (disk full or access denied)", ELOOP,
                    true});
  // Still the 4 bytes of "keep": the victim was neither truncated nor written through the link.
  EXPECT_EQ(kt::file_size(victim), 4);
  struct stat st;
  // lstat looks at the link itself; stat would follow it to the victim.
  EXPECT_EQ(lstat(dir.file("vokestrum.tmp").c_str(), &st), 0) << "not ours to delete";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Run, DiskFullDuringTheFill) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir dir("/tmp");
  // The 64 MiB test file cannot fit in 8 MiB, so the ENOSPC is the kernel's own.
  ASSERT_TRUE(kt::mount_fs("tmpfs", dir.path, "size=8m"));
  expect_error_run(dir.path.c_str(), 1,
                   {"disk full", -1, "failed to create test file (disk full or access denied)",
                    ENOSPC});
}

int deny_direct_open(int dir_fd, const char* name, int flags, mode_t mode) {
  // Passes the fill's open, which has O_CREAT, and the read tests' opens. O_DIRECT is not looked
  // at: any write-only open of the existing file is refused.
  if ((flags & O_CREAT) == 0 && (flags & O_ACCMODE) == O_WRONLY) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dir_fd, name, flags, mode);
}

TEST(Run, OpenRefusedNamesTheTestAndTheError) {
  kt::SysGuard guard;
  g_ks_sys.openat = deny_direct_open;
  kt::TempDir dir;
  // Row 2 reads and passes; row 5 is the first to open for writing, so the error names it, with
  // EACCES as number 13.
  expect_error_run(dir.path.c_str(), KESTRUM_SEQ1M_Q1T1_READ | KESTRUM_RND4K_Q32T1_WRITE,
                   {"open refused", 5, "open failed for RND4K Q32T1 Write (os error 13)", EACCES});
}

TEST(Run, RamfsRunsBufferedAndCompletes) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir dir("/tmp");
  // ramfs refuses O_DIRECT with EINVAL, the one open error that leads to a buffered retry.
  ASSERT_TRUE(kt::mount_fs("ramfs", dir.path, nullptr));
  FreeAll cleanup;
  const int32_t id = kestrum_start(dir.path.c_str(), 64,
                                   KESTRUM_RND4K_Q1T1_READ | KESTRUM_RND4K_Q1T1_WRITE, 1000);
  ASSERT_GE(id, 0);
  EXPECT_EQ(wait_end(id), KESTRUM_STATE_DONE);
  EXPECT_EQ(g_sessions[id].results[6].done.load(), 1);
  EXPECT_GT(g_sessions[id].results[7].iops.load(), 0.0);
  // The detail says that both ran buffered, and why.
  const json d = json::parse(kestrum_detail(id));
  ASSERT_EQ(d["tests"].size(), 2u);
  for (const json& t : d["tests"]) {
    EXPECT_EQ(t["io"], "buffered");
    EXPECT_EQ(t["io_reason"], "EINVAL");
    EXPECT_EQ(t["io_checked"], true);
    EXPECT_EQ(t["done"], 1);
  }
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file("vokestrum.tmp")));
}

}  // namespace
