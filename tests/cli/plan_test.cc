// The plan model: rows named from their fields, the names the command line
// takes back, the profiles, the limits a plan is checked against, and the
// command line's options that choose them.
#include "model/plan.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum.h"
#include "options.h"

namespace kcli {
namespace {

// Builds a row from the fields that make up its name; the others keep Row's defaults. The block is
// in bytes. read_pct carries the direction: 100 is a read, 0 a write, and a share between them a
// mix, such as 70 for Mix70.
Row make(bool random, uint32_t block, int q, int t, int read_pct) {
  Row r;
  r.random = random;
  r.block_size = block;
  r.in_flight = q;
  r.threads = t;
  r.read_pct = read_pct;
  return r;
}

// Comparing labels keeps the order of the rows in the check and makes a failure print names.
std::vector<std::string> labels(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(row_label(r));
  return out;
}

// A block is named in the largest unit that divides it: 1 << 20 bytes is 1M, 128 << 10 is 128K,
// 1536 << 10 is no whole number of MiB and stays 1536K, and 512 has no unit. The key is the label
// in small letters with dashes for the blanks.
TEST(Rows, NamesComeFromTheFieldsAndParseBack) {
  struct Case {
    Row row;
    const char* name;
    const char* label;
    const char* key;
  };
  const Case kCases[] = {
      {make(false, 1u << 20, 8, 1, 100), "SEQ1M Q8T1", "SEQ1M Q8T1 Read", "seq1m-q8t1-read"},
      {make(false, 128u << 10, 32, 1, 0), "SEQ128K Q32T1", "SEQ128K Q32T1 Write",
       "seq128k-q32t1-write"},
      {make(true, 4096, 1, 1, 70), "RND4K Q1T1", "RND4K Q1T1 Mix70", "rnd4k-q1t1-mix70"},
      {make(true, 4096, 32, 16, 100), "RND4K Q32T16", "RND4K Q32T16 Read", "rnd4k-q32t16-read"},
      {make(true, 512, 1, 1, 1), "RND512 Q1T1", "RND512 Q1T1 Mix1", "rnd512-q1t1-mix1"},
      {make(false, 64u << 20, 1, 2, 0), "SEQ64M Q1T2", "SEQ64M Q1T2 Write", "seq64m-q1t2-write"},
      {make(false, 1536u << 10, 1, 1, 0), "SEQ1536K Q1T1", "SEQ1536K Q1T1 Write",
       "seq1536k-q1t1-write"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(row_name(c.row), c.name);
    EXPECT_EQ(row_label(c.row), c.label);
    EXPECT_EQ(row_key(c.row), c.key);
    // The key and the label both read back as the row, in any case.
    for (const std::string& typed : {std::string(c.key), std::string(c.label)}) {
      const Result<std::vector<Row>> back = parse_row_key(typed);
      // This row is there for the naming. parse_row_key takes powers of two, and 1536 KiB is 1.5
      // MiB, so the way back is expected to fail.
      if (c.row.block_size == 1536u << 10) {
        EXPECT_FALSE(back) << "not a power of two";
        continue;
      }
      ASSERT_TRUE(back) << back.error().text;
      // A name with a direction is one row. The size is asserted first because front() may not be
      // called on an empty vector.
      ASSERT_EQ(back->size(), 1u);
      EXPECT_EQ(back->front(), c.row);
    }
  }
}

// Without a direction a key gives two rows, the read before the write. The order matters, since
// the place of a row in the plan is its bit in the mask.
TEST(Rows, APatternIsItsReadAndItsWrite) {
  const Result<std::vector<Row>> rows = parse_row_key("seq128k-q32t1");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(labels(*rows), (std::vector<std::string>{"SEQ128K Q32T1 Read", "SEQ128K Q32T1 Write"}));
}

// There are two kinds of refusal. A key of the right shape with a value out of range is told the
// limit: q257 gets the range of Q, and 3k, which is 3072 bytes, the power of two. Other text is
// not a test, and 99999999999k is answered that way too. mix0 and mix100 are refused, as 0 and 100
// percent are already the write and the read.
TEST(Rows, NamesOutsideTheLimitsAreRefusedWithTheLimit) {
  struct Case {
    const char* key;
    const char* want;  // a part of the reason
  };
  const Case kCases[] = {
      {"seq256b-q1t1-read", "power of two from 512"},
      {"seq256-q1t1-read", "power of two from 512"},
      {"seq128m-q1t1-read", "power of two from 512"},
      {"seq3k-q1t1-read", "power of two"},
      {"rnd4k-q0t1-read", "Q is 1 to 256"},
      {"rnd4k-q257t1-read", "Q is 1 to 256"},
      {"rnd4k-q1t0-read", "T is 1 to 64"},
      {"rnd4k-q1t65-read", "T is 1 to 64"},
      {"rnd4k-q1t1-mix0", "1 to 99 percent"},
      {"rnd4k-q1t1-mix100", "1 to 99 percent"},
      {"rnd4k-q1t1-mix", "is not a test"},
      {"rnd4k-q1t1-both", "is not a test"},
      {"abc4k-q1t1-read", "is not a test"},
      {"rnd4k-q1-read", "is not a test"},
      {"rnd-q1t1-read", "is not a test"},
      {"rnd99999999999k-q1t1-read", "is not a test"},
      {"", "is not a test"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const Result<std::vector<Row>> got = parse_row_key(c.key);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text.find(c.want), std::string::npos) << got.error().text;
  }
}

TEST(Profiles, EachRunsWhatItsSummarySays) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const std::vector<std::string> seed = {
      "SEQ1M Q8T1 Read",  "SEQ1M Q8T1 Write",  "SEQ1M Q1T1 Read",  "SEQ1M Q1T1 Write",
      "RND4K Q32T1 Read", "RND4K Q32T1 Write", "RND4K Q1T1 Read", "RND4K Q1T1 Write"};
  // The mix comes after the eight, so bits 0 to 7 mean the same in both profiles and the mix is
  // bit 8.
  std::vector<std::string> mix = seed;
  mix.push_back("RND4K Q1T1 Mix70");
  const Case kCases[] = {
      {"default", seed},
      {"peak", {"SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write", "RND4K Q32T16 Read", "RND4K Q32T16 Write"}},
      {"real-world", {"SEQ1M Q1T1 Read", "SEQ1M Q1T1 Write", "RND4K Q1T1 Read", "RND4K Q1T1 Write"}},
      {"flash",
       {"SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write", "SEQ128K Q32T1 Read", "SEQ128K Q32T1 Write",
        "RND4K Q32T16 Read", "RND4K Q32T16 Write", "RND4K Q1T1 Read", "RND4K Q1T1 Write"}},
      {"mix", mix},
      {"sustained", {"SEQ1M Q1T1 Write"}},
  };
  // Keeps kProfiles[i] within bounds in the loop, and fails when a profile is added without a row
  // here. Names are compared by index, so the order of the profiles counts too.
  ASSERT_EQ(std::size(kCases), std::size(kProfiles));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(kProfiles[i].name, c.name);
    const std::optional<std::vector<Row>> rows = profile_rows(c.name);
    ASSERT_TRUE(rows);
    EXPECT_EQ(labels(*rows), c.want);
    // check_rows gives an error or nothing, so false is the good answer. It is asked with the
    // engine the profile would get, because the limit on workers depends on it: RND4K Q32T16 is
    // 512 in flight, too many for the threads engine.
    EXPECT_FALSE(check_rows(*rows, default_engine(*rows)));
    // pass marks a row as one pass over the file, wanted in sustained and in no other profile. The
    // std::string makes == compare the text and not two addresses.
    for (const Row& r : *rows) EXPECT_EQ(r.pass, std::string(c.name) == "sustained");
  }
  // profile_rows wants the exact name. check_options still accepts Real-World, as the table in
  // PlanOptions shows, so differences in case must be settled before the name gets here.
  EXPECT_FALSE(profile_rows("Default"));
  EXPECT_FALSE(profile_rows("fast"));
  // The refusal of an unknown profile shows this same list in its parentheses.
  EXPECT_EQ(profile_names(), "default, peak, real-world, flash, mix or sustained");
}

// Ties the default profile to kPlan, index by index. Row i is bit i of the mask, so moving a row
// would give a typed mask another meaning.
TEST(Profiles, TheDefaultIsTheSeedsEightTestsAndTheirBits) {
  const std::vector<Row> rows = *profile_rows("default");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kTestCount));
  for (int i = 0; i < kTestCount; ++i) {
    EXPECT_EQ(row_label(rows[i]), kPlan[i].label);
    EXPECT_EQ(row_key(rows[i]), kPlan[i].key);
    // The two tables count differently: kPlan has the workers in threads, while a row has them in
    // in_flight with one thread. Q8T1 is 8 there and 8 x 1 here.
    EXPECT_EQ(rows[i].in_flight, kPlan[i].threads) << "QnT1 runs as n workers";
    EXPECT_EQ(rows[i].threads, 1);
  }
  // No rows are set, so the plan has RunPlan's default ones, the eight tests.
  RunPlan plan{64, 1000, KESTRUM_ALL_TESTS, 1};
  EXPECT_TRUE(plan.is_seed());
  EXPECT_EQ(plan.all_mask(), KESTRUM_ALL_TESTS);
  // A file above the seven calls' 32 GiB runs the seed's tests as a plan.
  plan.size_mb = KESTRUM_MAX_SIZE_MB;
  EXPECT_TRUE(plan.is_seed());
  plan.size_mb = KESTRUM_MAX_SIZE_MB + 1;
  EXPECT_FALSE(plan.is_seed());
  // Back to a size that passes, so that the data alone decides the next answer.
  plan.size_mb = 64;
  plan.data = KESTRUM_DATA_UNIQUE;
  EXPECT_FALSE(plan.is_seed());
}

// Workers are Q times T: 256 x 1 fits on threads and 32 x 16 = 512 does not, but the same row fits
// on a ring. Buffers grow with the block and Q: 64 MiB x 16 is 1 GiB and fits, 64 MiB x 32 is 2048
// MiB and does not.
TEST(Plans, RowsAndBuffersWithinTheLibrarysLimits) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    int engine;
    const char* want;  // nullptr: fits
  };
  const Row q256 = make(true, 4096, 256, 1, 100);
  const Case kCases[] = {
      {"no row", {}, KESTRUM_ENGINE_THREADS, "no test"},
      {"sixteen rows", std::vector<Row>(16, make(true, 4096, 1, 1, 0)), KESTRUM_ENGINE_THREADS,
       nullptr},
      {"seventeen rows", std::vector<Row>(17, make(true, 4096, 1, 1, 0)), KESTRUM_ENGINE_THREADS,
       "at most 16"},
      {"256 workers", {q256}, KESTRUM_ENGINE_THREADS, nullptr},
      {"512 workers on threads", {make(true, 4096, 32, 16, 100)}, KESTRUM_ENGINE_THREADS,
       "512 workers"},
      {"512 in flight on a ring", {make(true, 4096, 32, 16, 100)}, KESTRUM_ENGINE_IO_URING, nullptr},
      {"1 GiB of buffers", {make(false, 64u << 20, 16, 1, 0)}, KESTRUM_ENGINE_THREADS, nullptr},
      {"2 GiB of buffers", {make(false, 64u << 20, 32, 1, 0)}, KESTRUM_ENGINE_THREADS,
       "2048 MiB of buffers"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::optional<Error> e = check_rows(c.rows, c.engine);
    if (c.want == nullptr) {
      // gtest evaluates the streamed text when the check fails, and then e does hold an error.
      EXPECT_FALSE(e) << e->text;
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->text.find(c.want), std::string::npos) << e->text;
    }
  }
  // Only a sequential write can be the one pass over the file.
  Row pass = make(true, 4096, 1, 1, 0);
  pass.pass = true;
  // An error is wanted: the row is a write, but a random one.
  EXPECT_TRUE(check_rows({pass}, KESTRUM_ENGINE_THREADS));
  // peak and flash have a row with 512 in flight, beyond what the threads engine takes, and
  // default has none; the choice is left to AUTO for all three.
  EXPECT_EQ(default_engine(*profile_rows("peak")), KESTRUM_ENGINE_AUTO);
  EXPECT_EQ(default_engine(*profile_rows("flash")), KESTRUM_ENGINE_AUTO);
  EXPECT_EQ(default_engine(*profile_rows("default")), KESTRUM_ENGINE_AUTO);
}

TEST(Plans, GroupsPairAReadWithItsWriteAndLeaveAMixAlone) {
  // The profile fills indices 0 to 8, so the rows added below are 9, 10 and 11.
  std::vector<Row> rows = *profile_rows("mix");
  rows.push_back(make(false, 128u << 10, 32, 1, 0));        // a lone write
  rows.push_back(make(true, 4096, 2, 1, 100));              // a read ...
  rows.push_back(make(true, 4096, 4, 1, 0));                // ... and another pattern's write
  struct Want {
    const char* name;
    // Indices into rows, with -1 where the group has no such row.
    int read, write, mix;
  };
  // Rows 10 and 11 are neighbours, a read and a write, but differ in Q and so stay two groups. The
  // mix has the pattern of rows 6 and 7 and still gets a group of its own, with the share in its
  // name.
  const Want kWant[] = {{"SEQ1M Q8T1", 0, 1, -1},        {"SEQ1M Q1T1", 2, 3, -1},
                        {"RND4K Q32T1", 4, 5, -1},       {"RND4K Q1T1", 6, 7, -1},
                        {"RND4K Q1T1 Mix70", -1, -1, 8}, {"SEQ128K Q32T1", -1, 9, -1},
                        {"RND4K Q2T1", 10, -1, -1},      {"RND4K Q4T1", -1, 11, -1}};
  const std::vector<RowGroup> got = row_groups(rows);
  ASSERT_EQ(got.size(), std::size(kWant));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(got[i].name, kWant[i].name);
    EXPECT_EQ(got[i].read, kWant[i].read);
    EXPECT_EQ(got[i].write, kWant[i].write);
    EXPECT_EQ(got[i].mix, kWant[i].mix);
  }
  RunPlan plan{64, 1000, 0, 1};
  plan.rows = rows;
  // Bits 0, 1, 6, 8 and 9. The first two make a whole pair, so its name has no direction. Bit 6
  // comes without bit 7, so Read is added. Bit 8 is the mix, and bit 9 a write whose read is not
  // in the plan, which is still named as a write.
  plan.mask = 0x1 | 0x2 | 0x40 | 0x100 | 0x200;
  EXPECT_EQ(describe_tests(plan), "SEQ1M Q8T1, RND4K Q1T1 Read, RND4K Q1T1 Mix70, SEQ128K Q32T1 Write");
}

// Names go out and come back to the same value. Case counts here, so Unique is refused.
TEST(Plans, DataByName) {
  for (const int d : {KESTRUM_DATA_SEED, KESTRUM_DATA_UNIQUE, KESTRUM_DATA_ZEROS}) {
    EXPECT_EQ(parse_data(data_name(d)), d);
  }
  EXPECT_FALSE(parse_data("random"));
  EXPECT_FALSE(parse_data("Unique"));
}

// The engine the banner names, from the plan and the kernel's answer to a
// ring; and the settings line of the reports, which names the test data
// of every plan but what kestrum_start runs.
TEST(Plans, EngineLineAndTheDataOfTheSettings) {
  // This base sets no rows, data or engine. The plans below are copies that change little, so a
  // difference in the engine line can be traced to its cause.
  RunPlan seed;
  seed.size_mb = 64;
  seed.duration_ms = 1000;
  seed.mask = KESTRUM_ALL_TESTS;
  RunPlan unique = seed;
  unique.data = KESTRUM_DATA_UNIQUE;
  RunPlan threads = unique;
  threads.engine = KESTRUM_ENGINE_THREADS;
  RunPlan pass = unique;
  pass.rows = *profile_rows("sustained");
  // A mask belongs to the rows it was made for, so it is taken again after the rows change. In the
  // mixed plan the pass is the ninth row, bit 8, which the eight bits copied from the base would
  // leave out.
  pass.mask = pass.all_mask();
  RunPlan mixed = unique;
  mixed.rows.push_back(pass.rows.front());
  mixed.mask = mixed.all_mask();
  struct Case {
    const char* what;
    const RunPlan* plan;
    // The errno of the attempt to make a ring, 0 where it worked.
    int refusal;
    const char* engine;
  };
  // A refusal is named where a ring was wanted: the unique plan with EPERM falls back to threads
  // and says so, while the plan that asks for threads is silent about the same EPERM. A pass runs
  // on threads even where rings work, and next to other tests it is named separately.
  const Case kCases[] = {
      {"what kestrum_start runs", &seed, 0, "threads"},
      {"a plan where rings are made", &unique, 0, "io_uring"},
      {"a plan where the kernel refuses them", &unique, EPERM, "threads (io_uring refused: EPERM)"},
      {"the threads engine asked for", &threads, EPERM, "threads"},
      {"a pass alone", &pass, 0, "threads"},
      {"tests and a pass", &mixed, 0, "io_uring; the pass on threads"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine_line(*c.plan, c.refusal), c.engine);
  }
  EXPECT_EQ(settings_text(seed, SettingsForm::header),
            "64 MiB test file, 1 s per test, 8 of 8 tests, 1 run");
  // This plan differs from the one above in its data alone, which accounts for the added words.
  EXPECT_EQ(settings_text(unique, SettingsForm::header),
            "64 MiB test file, 1 s per test, 8 of 8 tests, unique test data, 1 run");
  EXPECT_EQ(settings_text(unique, SettingsForm::page),
            "64 MiB test file, 1 s per test, unique test data, 1 run; SEQ1M Q8T1, SEQ1M Q1T1, "
            "RND4K Q32T1, RND4K Q1T1");
}

// The command line's choice of rows: a profile, its tests, rows of one's
// own, the pause and the data, as check_options turns them into a plan.
TEST(PlanOptions, ProfilesTestsPauseAndData) {
  struct Case {
    const char* what;
    const char* profile;
    // An entry without a direction stands for two rows, its read and its write.
    std::vector<std::string> test_rows;
    const char* tests;
    const char* mask;
    const char* pause;
    const char* data;
    // Wanted: the labels of the selected rows, the pause, the data; or
    // the beginning of the reason.
    std::vector<std::string> rows;
    uint32_t pause_ms;
    int data_kind;
    // nullptr where the options are accepted. Where it is set, the wanted rows, pause and data are
    // not looked at.
    const char* error;
  };
  // A mask bit is the place of a row in the chosen profile: 0x0a is bits 1 and 3, the two writes
  // of peak. Its four rows allow 1 to 15, so 0x10 is refused there although the default takes
  // 0x40. The limit on --test counts rows and not entries: eight patterns give 16 and the mix
  // makes 17. A pause may be 0, unlike the time of a test.
  const Case kCases[] = {
      {"the defaults", "default", {}, "", "", "0", "unique",
       {"SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write", "SEQ1M Q1T1 Read", "SEQ1M Q1T1 Write",
        "RND4K Q32T1 Read", "RND4K Q32T1 Write", "RND4K Q1T1 Read", "RND4K Q1T1 Write"},
       0, KESTRUM_DATA_UNIQUE, nullptr},
      {"the default's bits keep their meaning", "default", {}, "", "0x40", "0", "seed",
       {"RND4K Q1T1 Read"}, 0, KESTRUM_DATA_SEED, nullptr},
      {"a profile in any case", "Real-World", {}, "", "", "5s", "zeros",
       {"SEQ1M Q1T1 Read", "SEQ1M Q1T1 Write", "RND4K Q1T1 Read", "RND4K Q1T1 Write"}, 5000,
       KESTRUM_DATA_ZEROS, nullptr},
      {"--tests among a profile's", "flash", {}, "seq128k-q32t1,rnd4k-q32t16-read", "", "0",
       "unique", {"SEQ128K Q32T1 Read", "SEQ128K Q32T1 Write", "RND4K Q32T16 Read"}, 0,
       KESTRUM_DATA_UNIQUE, nullptr},
      {"a mix by its key", "mix", {}, "rnd4k-q1t1-mix70", "", "1500ms", "unique",
       {"RND4K Q1T1 Mix70"}, 1500, KESTRUM_DATA_UNIQUE, nullptr},
      {"--mask over a profile's rows", "peak", {}, "", "0x0a", "0", "unique",
       {"SEQ1M Q8T1 Write", "RND4K Q32T16 Write"}, 0, KESTRUM_DATA_UNIQUE, nullptr},
      {"--test replaces the rows", "peak", {"rnd4k-q1t1-mix70", "seq128k-q32t1"}, "", "", "0",
       "unique", {"RND4K Q1T1 Mix70", "SEQ128K Q32T1 Read", "SEQ128K Q32T1 Write"}, 0,
       KESTRUM_DATA_UNIQUE, nullptr},
      {"the pause at its maximum", "default", {}, "", "0x01", "600s", "unique",
       {"SEQ1M Q8T1 Read"}, 600000, KESTRUM_DATA_UNIQUE, nullptr},
      {"an unknown profile", "fast", {}, "", "", "0", "unique", {}, 0, 0,
       "profile 'fast' is unknown (default, peak, real-world, flash, mix or sustained)"},
      {"a test the profile lacks", "peak", {}, "rnd4k-q1t1-read", "", "0", "unique", {}, 0, 0,
       "unknown test 'rnd4k-q1t1-read' (the tests are seq1m-q8t1, rnd4k-q32t16"},
      {"a mask beyond the profile's rows", "peak", {}, "", "0x10", "0", "unique", {}, 0, 0,
       "mask '0x10' is out of range (1 to 15, or 0x01 to 0x0f)"},
      {"a bad --test", "default", {"rnd4k-q0t1-read"}, "", "", "0", "unique", {}, 0, 0,
       "test 'rnd4k-q0t1-read': Q is 1 to 256"},
      {"seventeen tests", "default",
       {"seq1m-q1t1", "seq1m-q2t1", "seq1m-q3t1", "seq1m-q4t1", "seq1m-q5t1", "seq1m-q6t1",
        "seq1m-q7t1", "seq1m-q8t1", "rnd4k-q1t1-mix50"},
       "", "", "0", "unique", {}, 0, 0, "--test gives 17 tests; at most 16"},
      {"buffers beyond 1 GiB", "default", {"seq64m-q32t1-write"}, "", "", "0", "unique", {}, 0,
       0, "test SEQ64M Q32T1 Write needs 2048 MiB of buffers"},
      {"a pause too long", "default", {}, "", "", "601s", "unique", {}, 0, 0,
       "pause 601s is out of range (0 to 600 s)"},
      {"a pause that is no time", "default", {}, "", "", "soon", "unique", {}, 0, 0,
       "pause 'soon' is not a duration"},
      {"unknown data", "default", {}, "", "", "0", "random", {}, 0, 0,
       "--data 'random' is unknown (unique, seed or zeros)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Options in;
    // Size and time are valid and the same in each case, so that a refusal points to the fields
    // under test.
    in.size = "64";
    in.time = "1";
    in.profile = c.profile;
    in.test_rows = c.test_rows;
    in.tests = c.tests;
    in.mask = c.mask;
    in.pause = c.pause;
    in.data = c.data;
    const Result<Settings> s = check_options(in);
    if (c.error != nullptr) {
      ASSERT_FALSE(s);
      // A match at 0 means that the reason begins with the wanted text; what follows, such as the
      // rest of a list of tests, is left open.
      EXPECT_EQ(s.error().text.rfind(c.error, 0), 0u) << s.error().text;
      continue;
    }
    ASSERT_TRUE(s) << s.error().text;
    // selected_rows applies the mask to the rows, so this checks both together. With --test and no
    // mask, the three rows given must come back selected, in the order typed.
    EXPECT_EQ(labels(s->plan.selected_rows()), c.rows);
    EXPECT_EQ(s->plan.pause_ms, c.pause_ms);
    EXPECT_EQ(s->plan.data, c.data_kind);
  }
}

}  // namespace
}  // namespace kcli
