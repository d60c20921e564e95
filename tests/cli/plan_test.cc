// The plan model: rows named from their fields, the names the command line
// takes back, the profiles and the limits a plan is checked against.
#include "model/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum.h"

namespace kcli {
namespace {

Row make(bool random, uint32_t block, int q, int t, int read_pct) {
  Row r;
  r.random = random;
  r.block_size = block;
  r.in_flight = q;
  r.threads = t;
  r.read_pct = read_pct;
  return r;
}

std::vector<std::string> labels(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(row_label(r));
  return out;
}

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
      if (c.row.block_size == 1536u << 10) {
        EXPECT_FALSE(back) << "not a power of two";
        continue;
      }
      ASSERT_TRUE(back) << back.error().text;
      ASSERT_EQ(back->size(), 1u);
      EXPECT_EQ(back->front(), c.row);
    }
  }
}

TEST(Rows, APatternIsItsReadAndItsWrite) {
  const Result<std::vector<Row>> rows = parse_row_key("seq128k-q32t1");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(labels(*rows), (std::vector<std::string>{"SEQ128K Q32T1 Read", "SEQ128K Q32T1 Write"}));
}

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
  ASSERT_EQ(std::size(kCases), std::size(kProfiles));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(kProfiles[i].name, c.name);
    const std::optional<std::vector<Row>> rows = profile_rows(c.name);
    ASSERT_TRUE(rows);
    EXPECT_EQ(labels(*rows), c.want);
    EXPECT_FALSE(check_rows(*rows, default_engine(*rows)));
    for (const Row& r : *rows) EXPECT_EQ(r.pass, std::string(c.name) == "sustained");
  }
  EXPECT_FALSE(profile_rows("Default"));
  EXPECT_FALSE(profile_rows("fast"));
  EXPECT_EQ(profile_names(), "default, peak, real-world, flash, mix or sustained");
}

TEST(Profiles, TheDefaultIsTheSeedsEightTestsAndTheirBits) {
  const std::vector<Row> rows = *profile_rows("default");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kTestCount));
  for (int i = 0; i < kTestCount; ++i) {
    EXPECT_EQ(row_label(rows[i]), kPlan[i].label);
    EXPECT_EQ(row_key(rows[i]), kPlan[i].key);
    EXPECT_EQ(rows[i].in_flight, kPlan[i].threads) << "QnT1 runs as n workers";
    EXPECT_EQ(rows[i].threads, 1);
  }
  RunPlan plan{64, 1000, KESTRUM_ALL_TESTS, 1};
  EXPECT_TRUE(plan.is_seed());
  EXPECT_EQ(plan.all_mask(), KESTRUM_ALL_TESTS);
  plan.data = KESTRUM_DATA_UNIQUE;
  EXPECT_FALSE(plan.is_seed());
}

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
      EXPECT_FALSE(e) << e->text;
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->text.find(c.want), std::string::npos) << e->text;
    }
  }
  // Only a sequential write can be the one pass over the file.
  Row pass = make(true, 4096, 1, 1, 0);
  pass.pass = true;
  EXPECT_TRUE(check_rows({pass}, KESTRUM_ENGINE_THREADS));
  EXPECT_EQ(default_engine(*profile_rows("peak")), KESTRUM_ENGINE_AUTO);
  EXPECT_EQ(default_engine(*profile_rows("flash")), KESTRUM_ENGINE_AUTO);
  EXPECT_EQ(default_engine(*profile_rows("default")), KESTRUM_ENGINE_THREADS);
}

TEST(Plans, GroupsPairAReadWithItsWriteAndLeaveAMixAlone) {
  std::vector<Row> rows = *profile_rows("mix");
  rows.push_back(make(false, 128u << 10, 32, 1, 0));        // a lone write
  rows.push_back(make(true, 4096, 2, 1, 100));              // a read ...
  rows.push_back(make(true, 4096, 4, 1, 0));                // ... and another pattern's write
  struct Want {
    const char* name;
    int read, write, mix;
  };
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
  plan.mask = 0x1 | 0x2 | 0x40 | 0x100 | 0x200;
  EXPECT_EQ(describe_tests(plan), "SEQ1M Q8T1, RND4K Q1T1 Read, RND4K Q1T1 Mix70, SEQ128K Q32T1 Write");
}

TEST(Plans, DataByName) {
  for (const int d : {KESTRUM_DATA_SEED, KESTRUM_DATA_UNIQUE, KESTRUM_DATA_ZEROS}) {
    EXPECT_EQ(parse_data(data_name(d)), d);
  }
  EXPECT_FALSE(parse_data("random"));
  EXPECT_FALSE(parse_data("Unique"));
}

}  // namespace
}  // namespace kcli
