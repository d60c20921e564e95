// The run loop without the command line: the warnings, notes and outcomes
// that a sequence of runs gathers (from given outcomes, no run), and the
// step loop against real short sessions on a memory file system, driven
// by the test's own clock where a pause must be seen for certain.
#include "run/run_loop.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum.h"
#include "model/buffers.h"
#include "model/run_findings.h"
#include "run/storage.h"

namespace kcli {
namespace {

constexpr int kRnd4kQ1Read = 6;  // kPlan index of RND4K Q1T1 Read
constexpr int kSeq1mQ1Write = 3;
// The one test of the loop's runs: its 64 MiB file fills in a moment.
constexpr uint32_t kOneTest = KESTRUM_RND4K_Q1T1_READ;

// A run that measured the tests of `mask`.
RunOutcome measured(uint32_t mask) {
  RunOutcome o;
  o.report.state = KESTRUM_STATE_DONE;
  for (int i = 0; i < kTestCount; ++i) o.report.tests[i].done = (mask & kPlan[i].bit) != 0;
  return o;
}

TEST(RunFindings, WordsWhatEachRunFound) {
  struct Case {
    const char* what;
    RunOutcome outcome;
    int run, runs;
    bool witnessed;
    std::vector<std::string> warnings;
    std::vector<std::string> notes;  // after close_findings
    int cached;                      // kPlan index marked as cached, or -1
  };
  RunOutcome paused = measured(kPlan[kRnd4kQ1Read].bit);
  paused.paused_ms[kRnd4kQ1Read] = 2450;
  RunOutcome cache = measured(kPlan[kRnd4kQ1Read].bit | kPlan[kSeq1mQ1Write].bit);
  cache.served[kRnd4kQ1Read] = {Served::cache, 4000000, 4096};
  cache.served[kSeq1mQ1Write] = {Served::device, 8000000, 8000000};
  RunOutcome unjudged = measured(kPlan[kRnd4kQ1Read].bit);  // verdict unknown
  RunOutcome scattered = measured(kPlan[kSeq1mQ1Write].bit);
  scattered.scattered_buffers = kPlan[kSeq1mQ1Write].bit;
  scattered.served[kSeq1mQ1Write] = {Served::device, 1, 1};
  const std::string cached_one =
      cache_warning("RND4K Q1T1 Read", false, cache.served[kRnd4kQ1Read]);
  const std::string cached_run2 =
      cache_warning("RND4K Q1T1 Read in run 2", false, cache.served[kRnd4kQ1Read]);
  const Case kCases[] = {
      {"paused, one run", paused, 0, 1, false,
       {"test RND4K Q1T1 Read was paused for 2.5 s; its figures are low"}, {}, -1},
      {"paused, second of three runs", paused, 1, 3, false,
       {"test RND4K Q1T1 Read was paused for 2.5 s in run 2; its figures are low"}, {}, -1},
      {"served from a cache", cache, 0, 1, true, {cached_one}, {}, kRnd4kQ1Read},
      {"served from a cache in run 2", cache, 1, 2, true, {cached_run2}, {}, kRnd4kQ1Read},
      // Without a device to ask there is no verdict and no closing note:
      // the run's opening note (no_witness_note) has said so already.
      {"no device to ask", cache, 0, 1, false, {}, {}, -1},
      {"counters unreadable during a test", unjudged, 0, 1, true, {},
       {"the device's counters could not be read during RND4K Q1T1 Read: whether those "
        "figures come from a cache is unknown"}, -1},
      {"scattered transfer buffers", scattered, 0, 1, true, {}, {kScatteredBuffersNote}, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunFindings f;
    add_run_findings(c.outcome, c.run, c.runs, c.witnessed, 64, &f);
    close_findings(&f);
    EXPECT_EQ(f.warnings, c.warnings);
    EXPECT_EQ(f.notes, c.notes);
    for (int i = 0; i < kTestCount; ++i) EXPECT_EQ(f.cached[i], i == c.cached) << i;
    EXPECT_EQ(f.outcome, "");
  }
}

TEST(RunFindings, HostEffectsAreSaidOnceOverRuns) {
  RunOutcome o = measured(kPlan[4].bit);  // RND4K Q32T1 Read, 32 workers
  o.effects.cpus[4] = 2;
  RunFindings f;
  for (int run = 0; run < 3; ++run) add_run_findings(o, run, 3, false, 8, &f);
  EXPECT_EQ(f.warnings, std::vector<std::string>{
                            "RND4K Q32T1 Read ran its 32 workers on 2 CPUs: the host's CPU "
                            "affinity limits the figures"});
}

TEST(RunFindings, FailureMarksItsTestAndSaysInWhichRun) {
  RunOutcome o;
  o.kind = RunOutcome::failed;
  o.report.state = KESTRUM_STATE_ERROR;
  o.report.error = "I/O error during RND4K Q1T1 Read";
  o.report.has_detail = true;
  o.report.detail.state = KESTRUM_STATE_ERROR;
  o.report.detail.errno_name = "EIO";
  o.report.tests[kSeq1mQ1Write].done = true;  // measured before the failure
  o.report.detail.tests[kSeq1mQ1Write].present = true;
  o.report.detail.tests[kSeq1mQ1Write].done = true;
  o.report.detail.tests[kRnd4kQ1Read].present = true;
  struct Case {
    int run, runs;
    const char* outcome;
  };
  const Case kCases[] = {
      {0, 1, "run failed: I/O error during RND4K Q1T1 Read; cause: I/O error or a transfer cut "
             "short, errno EIO"},
      {1, 3, "run failed: I/O error during RND4K Q1T1 Read; cause: I/O error or a transfer cut "
             "short, errno EIO in run 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.runs);
    RunFindings f;
    add_run_findings(o, c.run, c.runs, false, 8, &f);
    add_failure(o, c.run, c.runs, &f);
    EXPECT_EQ(f.outcome, c.outcome);
    for (int i = 0; i < kTestCount; ++i) EXPECT_EQ(f.failed[i], i == kRnd4kQ1Read) << i;
  }
  EXPECT_FALSE(held_by_another_run(o.report));
  o.report.error = "test file in use by another run";
  o.report.has_detail = false;
  EXPECT_TRUE(held_by_another_run(o.report));
  EXPECT_EQ(run_failed_text(failure_reason(o.report, "held by pid 42 (fio)")),
            "run failed: test file in use by another run; held by pid 42 (fio)");
  // A name from the file system is shown printable.
  o.report.error = "open failed for /tmp/a\x1b[2Jb (os error 13)";
  EXPECT_EQ(failure_reason(o.report, "").find('\x1b'), std::string::npos);
}

TEST(RunFindings, CancelAndStopTexts) {
  RunOutcome o = measured(kPlan[0].bit | kPlan[1].bit);
  o.kind = RunOutcome::cancelled;
  o.where = "during SEQ1M Q1T1 Read";
  struct Case {
    int run, runs;
    const char* want;
  };
  const Case kCases[] = {
      {0, 1, "cancelled by SIGINT during SEQ1M Q1T1 Read; 2 of 4 tests finished"},
      {1, 3, "cancelled by SIGINT during SEQ1M Q1T1 Read in run 2 of 3; 2 of 4 tests "
             "finished in that run"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.runs);
    EXPECT_EQ(cancel_text("SIGINT", o, c.run, RunPlan{64, 1000, 0x0f, c.runs}), c.want);
  }
  EXPECT_EQ(stopped_text("SIGTERM", 1, 3), "stopped by SIGTERM after 1 of 3 runs");
  EXPECT_EQ(left_file_text("/x/vokestrum.tmp\n"),
            "the test file /x/vokestrum.tmp\\x0a was not removed; remove it by hand");
}

TEST(RunFindings, NoWitnessNoteNamesWhatIsMissing) {
  struct Case {
    const char* what;
    unsigned major;
    const char* fs;
    const char* device;
    const char* want;
  };
  const Case kCases[] = {
      {"memory file system", 0, "tmpfs", "", "no block device behind tmpfs"},
      {"unknown file system", 0, "", "", "no block device behind /d"},
      {"unreadable device", 8, "ext4", "sda1", "the counters of sda1 cannot be read"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Storage s;
    s.path = "/d";
    s.fs_type = c.fs;
    s.device = c.device;
    s.dev_major = c.major;
    EXPECT_EQ(no_witness_note(s),
              std::string(c.want) + ": whether the figures come from a cache is unknown");
  }
}

// What the loop showed, in order, and the progress it was given.
class RecordingSink final : public ProgressSink {
 public:
  void begin_run(int run, double) override { calls.push_back("begin " + std::to_string(run)); }
  void update(const Progress& p, double now) override {
    seen.push_back(p);
    if (on_update) on_update(p, now);
  }
  void clear() override { calls.push_back("clear"); }
  void end_run() override { calls.push_back("end"); }

  std::vector<std::string> calls;
  std::vector<Progress> seen;
  std::function<void(const Progress&, double)> on_update;
};

// A fresh directory on a memory file system with its precheck and handle.
class LoopDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
    char tmpl[] = "/dev/shm/kestrum-loop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Result<Storage> s = precheck_dir(dir_, RunPlan{64, 1000, kOneTest, 1});
    ASSERT_TRUE(s) << s.error().text;
    storage_ = *s;
    fd_ = open_dir_handle(storage_.path);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) {
      EXPECT_NE(access((dir_ + "/" KESTRUM_TEST_FILE_NAME).c_str(), F_OK), 0)
          << "the test file outlived its session";
      rmdir(dir_.c_str());
    }
  }
  // Steps `loop` with the real clock, sleeping as it asks; the events it
  // gave, in order.
  static std::vector<RunEvent> drive(RunLoop* loop) {
    std::vector<RunEvent> events;
    run_to_end(loop, [&events](const RunEvent& e) { events.push_back(e); });
    return events;
  }
  std::string dir_;
  Storage storage_;
  int fd_ = -1;
};

using RunLoopTest = LoopDir;

TEST_F(RunLoopTest, RunsEveryRunOfThePlan) {
  RecordingSink sink;
  StopRequest stop;
  RunLoop loop(RunPlan{64, 1000, kOneTest, 2}, storage_, fd_, &sink, &stop);
  EXPECT_TRUE(drive(&loop).empty());
  ASSERT_TRUE(loop.done());
  EXPECT_TRUE(loop.step(0));  // later steps do nothing
  const Runs& r = loop.runs();
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.details.size(), 2u);
  EXPECT_EQ(r.served.size(), 2u);
  for (const RunReport& rep : r.reports) EXPECT_TRUE(rep.tests[kRnd4kQ1Read].done);
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.file_left);
  EXPECT_EQ(r.stopped_by, "");
  EXPECT_EQ(r.findings.outcome, "");
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin 0", "end", "begin 1", "end"}));
  // A memory file system has no device to witness the runs: said once.
  ASSERT_EQ(r.findings.notes.size(), 1u);
  EXPECT_EQ(r.findings.notes[0], no_witness_note(storage_));
}

TEST_F(RunLoopTest, StopEndsTheRunsAndSaysWhere) {
  // Where the stop finds the run depends on what the loop saw last; the
  // outcome must name exactly that.
  auto where = [](const Progress& p) -> std::string {
    if (p.state <= KESTRUM_STATE_PREPARING) return "while preparing the test file";
    if (p.state == KESTRUM_STATE_RUNNING && !p.current_test.empty()) {
      return "during " + p.current_test;
    }
    return "between tests";
  };
  struct Case {
    const char* what;
    bool before_start;  // asked before the first step
  };
  const Case kCases[] = {{"before the first run", true}, {"in the first run", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordingSink sink;
    StopRequest stop;
    Progress at_stop;
    if (c.before_start) {
      stop.request("the user");
    } else {
      sink.on_update = [&](const Progress& p, double) {
        if (stop.stop_requested_by().empty()) {
          at_stop = p;
          stop.request("the user");
        }
      };
    }
    RunLoop loop(RunPlan{64, 1000, kOneTest, 3}, storage_, fd_, &sink, &stop);
    const std::vector<RunEvent> events = drive(&loop);
    const Runs& r = loop.runs();
    EXPECT_EQ(r.stopped_by, "the user");
    ASSERT_EQ(events.size(), 1u);
    if (c.before_start) {
      EXPECT_TRUE(sink.calls.empty());
      EXPECT_EQ(events[0].kind, RunEvent::stopped);
      EXPECT_EQ(events[0].text, "stopped by the user after 0 of 3 runs");
      EXPECT_TRUE(r.reports.empty());
      continue;
    }
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin 0", "clear", "end"}));
    EXPECT_EQ(sink.seen.size(), 1u);  // no update once the cancel is asked for
    ASSERT_EQ(r.reports.size(), 1u);
    const std::string finished = r.reports[0].tests[kRnd4kQ1Read].done ? "1" : "0";
    // A cancel that came as the last test ended finds the run done.
    const std::string w = r.reports[0].state == KESTRUM_STATE_DONE ? "after the last test"
                                                                   : where(at_stop);
    const std::string outcome = "cancelled by the user " + w +
                                " in run 1 of 3; " + finished + " of 1 tests finished in that run";
    EXPECT_EQ(r.findings.outcome, outcome);
    EXPECT_EQ(events[0].kind, RunEvent::cancelled);
    EXPECT_EQ(events[0].text, outcome + "; the test file is removed");
  }
}

TEST_F(RunLoopTest, GapBetweenStepsInATestIsAPause) {
  // The test's own clock: 50 ms per step, and one jump of 3 s after the
  // first poll that shows the test running.
  RecordingSink sink;
  StopRequest stop;
  bool jumped = false, jump_next = false;
  sink.on_update = [&](const Progress& p, double) {
    if (p.state == KESTRUM_STATE_RUNNING && p.test_index == kRnd4kQ1Read && !jumped) {
      jump_next = jumped = true;
    }
  };
  RunLoop loop(RunPlan{64, 1000, kOneTest, 1}, storage_, fd_, &sink, &stop);
  double now = 1000;
  while (!loop.step(now)) {
    now += jump_next ? 3050 : 50;
    jump_next = false;
    usleep(static_cast<useconds_t>(loop.wait_ms()) * 1000);
  }
  if (!jumped) GTEST_SKIP() << "no poll fell inside the one-second test";
  const Runs& r = loop.runs();
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.findings.warnings,
            std::vector<std::string>{
                "test RND4K Q1T1 Read was paused for 3.0 s; its figures are low"});
}

TEST_F(RunLoopTest, RefusedStartIsAFailedRunWithoutAReport) {
  RecordingSink sink;
  StopRequest stop;
  // Below the library's smallest test file: refused before any file exists.
  RunLoop loop(RunPlan{1, 1000, kOneTest, 2}, storage_, fd_, &sink, &stop);
  const std::vector<RunEvent> events = drive(&loop);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RunEvent::run_failed);
  EXPECT_EQ(events[0].text, "run failed: the library refused the settings or the directory");
  EXPECT_TRUE(loop.runs().failed);
  EXPECT_TRUE(loop.runs().reports.empty());
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin 0", "end"}));
}

// A run that has ended before its session's first poll (a short run on
// a loaded machine) still shows the phases it went through: the view gets
// its final progress, the last test under way, once.
TEST_F(RunLoopTest, ARunThatEndsBeforeTheFirstPollIsStillShown) {
  RecordingSink sink;
  Session session;
  ASSERT_TRUE(session.start(RunPlan{64, 1000, kOneTest, 1}, storage_.path, &sink, nullptr));
  // The test process's only session; wait for its end without polling it.
  int32_t id = -1;
  for (int32_t i = 0; i < KESTRUM_MAX_SESSIONS && id < 0; ++i) {
    if (kestrum_status(i) >= 0) id = i;
  }
  ASSERT_GE(id, 0);
  while (kestrum_status(id) < KESTRUM_STATE_DONE) usleep(10000);
  ASSERT_EQ(kestrum_status(id), KESTRUM_STATE_DONE);
  EXPECT_TRUE(session.poll(0, false));
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].state, KESTRUM_STATE_DONE);
  EXPECT_EQ(sink.seen[0].test_index, kRnd4kQ1Read);
  Result<RunOutcome> outcome = session.finish(false);
  ASSERT_TRUE(outcome) << outcome.error().text;
}

}  // namespace
}  // namespace kcli
