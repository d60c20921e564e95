/*
 * Checks the path from the text typed on the command line to a run plan, and from a plan back to
 * the words that show it. The parsers for a test list and for a number are called directly; sizes,
 * times, masks and run counts go through check_options, which takes an Options of strings and
 * gives either Settings holding the plan or an error with its text. The parsing tests are tables
 * walked by a loop, where SCOPED_TRACE names the failing row. A Result is asked whether it is ok
 * before its value or its error is read.
 */
#include "options.h"

#include <gtest/gtest.h>

#include "kestrum.h"

namespace kcli {
namespace {

// The mask has two neighbouring bits for a pattern, the lower for its read and the higher for its
// write. So read gives the even bits, 0x55, write the odd ones, 0xAA, and a pattern without a
// direction gives both of its bits. The names of a list are joined by OR: seq1m-q8t1 is 0x03 and
// rnd4k-q1t1-read is 0x40, together 0x43. Empty items between commas are skipped.
TEST(TestList, NamesMapToMaskBits) {
  struct Case {
    const char* list;
    uint32_t want;
  };
  const Case kCases[] = {
      {"all", 0xFF},
      {"read", 0x55},
      {"write", 0xAA},
      {"seq1m-q8t1", 0x03},
      {"seq1m-q1t1", 0x0C},
      {"rnd4k-q32t1", 0x30},
      {"rnd4k-q1t1", 0xC0},
      {"seq1m-q8t1-read", KESTRUM_SEQ1M_Q8T1_READ},
      {"seq1m-q8t1-write", KESTRUM_SEQ1M_Q8T1_WRITE},
      {"seq1m-q1t1-read", KESTRUM_SEQ1M_Q1T1_READ},
      {"seq1m-q1t1-write", KESTRUM_SEQ1M_Q1T1_WRITE},
      {"rnd4k-q32t1-read", KESTRUM_RND4K_Q32T1_READ},
      {"rnd4k-q32t1-write", KESTRUM_RND4K_Q32T1_WRITE},
      {"rnd4k-q1t1-read", KESTRUM_RND4K_Q1T1_READ},
      {"rnd4k-q1t1-write", KESTRUM_RND4K_Q1T1_WRITE},
      {"SEQ1M Q8T1 Read", 0x01},        // the library's label
      {"RND4K_Q1T1_WRITE", 0x80},
      {"seq1m-q8t1, rnd4k-q1t1-read", 0x43},
      {"read,write", 0xFF},
      {"seq1m-q8t1-read,seq1m-q8t1", 0x03},  // overlaps are fine
      {"read,,", 0x55},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    const Result<uint32_t> got = parse_test_list(c.list);
    // ASSERT leaves the test here, because the next line reads a value that a refusal does not
    // have.
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// One bad name refuses the whole list: read,bogus gives an error and not the 0x55 of its valid
// half. A list of nothing but blanks and commas counts as empty and is refused too, instead of
// becoming a mask of 0.
TEST(TestList, RejectsUnknownAndEmpty) {
  struct Case {
    const char* list;
    const char* why;
  };
  const Case kCases[] = {
      {"seq1m", "unknown test 'seq1m'"},
      {"read,bogus", "unknown test 'bogus'"},
      {"seq1m-q8t1-reads", "unknown test 'seq1m-q8t1-reads'"},
      {"rnd4k-q16t1", "unknown test 'rnd4k-q16t1'"},
      {"", "--tests names no test"},
      {" , ,", "--tests names no test"},
  };
  // An unknown name is answered with the names there are.
  const std::string kValid =
      " (the tests are seq1m-q8t1, seq1m-q1t1, rnd4k-q32t1, rnd4k-q1t1, each alone for both or "
      "with -read or -write; or read, write, all)";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    const Result<uint32_t> got = parse_test_list(c.list);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 is a test for the beginning. It picks the refusals that carry the list
    // of names; the one for an empty list stands alone.
    const bool unknown = std::string(c.why).rfind("unknown", 0) == 0;
    // The whole text is compared, so a change to the names on offer must be made in kValid as
    // well. The conditional yields a std::string on both sides, which makes the + join text.
    EXPECT_EQ(got.error().text, c.why + (unknown ? kValid : ""));
  }
}

// The limits are tried on both sides: a size of 63 is refused and 64 taken, 0.999 s is refused and
// 1 taken, a mask of 255 is taken and 256 refused. Giving both tests and a mask is an error even
// when they would do by themselves, as read and 1 would.
TEST(CheckOptions, LibraryLimits) {
  struct Case {
    const char* what;
    const char* size;
    const char* time;
    const char* tests;
    const char* mask;
    // A number for the table's sake; the loop turns it into text, since Options holds what was
    // typed.
    int runs;
    const char* format;
    bool ok;
    // The two wanted values are compared for accepted rows; refused ones carry 0 as a filler.
    uint32_t mask_want;
    uint32_t ms_want;
  };
  const Case kCases[] = {
      {"defaults", "1024", "5", "", "", 1, "text", true, 0xFF, 5000},
      {"size below minimum", "63", "5", "", "", 1, "text", false, 0, 0},
      {"size at minimum", "64", "5", "", "", 1, "text", true, 0xFF, 5000},
      {"size at the seven calls' maximum", "32768", "5", "", "", 1, "text", true, 0xFF, 5000},
      {"size above it, a plan", "32769", "5", "", "", 1, "text", true, 0xFF, 5000},
      {"size at maximum", "1073741824", "5", "", "", 1, "text", true, 0xFF, 5000},
      {"size above maximum", "1073741825", "5", "", "", 1, "text", false, 0, 0},
      {"negative size", "-1", "5", "", "", 1, "text", false, 0, 0},
      {"time below minimum", "64", "0.999", "", "", 1, "text", false, 0, 0},
      {"time at minimum", "64", "1", "", "", 1, "text", true, 0xFF, 1000},
      {"fractional time", "64", "1.5", "", "", 1, "text", true, 0xFF, 1500},
      {"time at maximum", "64", "60", "", "", 1, "text", true, 0xFF, 60000},
      {"time above maximum", "64", "60.001", "", "", 1, "text", false, 0, 0},
      {"mask zero", "64", "1", "", "0", 1, "text", false, 0, 0},
      {"mask one", "64", "1", "", "1", 1, "text", true, 0x01, 1000},
      {"mask hex", "64", "1", "", "0x55", 1, "text", true, 0x55, 1000},
      {"mask 255", "64", "1", "", "255", 1, "text", true, 0xFF, 1000},
      {"mask 256", "64", "1", "", "256", 1, "text", false, 0, 0},
      {"mask text", "64", "1", "", "abc", 1, "text", false, 0, 0},
      {"mask negative", "64", "1", "", "-1", 1, "text", false, 0, 0},
      {"tests and mask", "64", "1", "read", "1", 1, "text", false, 0, 0},
      {"tests", "64", "1", "write", "", 1, "text", true, 0xAA, 1000},
      {"no runs", "64", "1", "", "", 0, "text", false, 0, 0},
      {"unknown format", "64", "1", "", "", 1, "xml", false, 0, 0},
      {"markdown", "64", "1", "", "", 1, "markdown", true, 0xFF, 1000},
      {"format in capitals", "64", "1", "", "", 1, "JSON", true, 0xFF, 1000},
      {"format in mixed case", "64", "1", "", "", 1, "Markdown", true, 0xFF, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.size = c.size;
    o.time = c.time;
    o.tests = c.tests;
    o.mask = c.mask;
    o.runs = std::to_string(c.runs);
    o.format = c.format;
    const Result<Settings> s = check_options(o);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().text);
    // EXPECT lets the other rows run after a mismatch, so the plan needs this guard: it is read
    // when the row wants success and got it.
    if (c.ok && s.ok()) {
      EXPECT_EQ(s->plan.mask, c.mask_want);
      EXPECT_EQ(s->plan.duration_ms, c.ms_want);
    }
  }
}

// Decimal, or hex with 0x; never octal, never a sign, blank or exponent.
TEST(Numbers, DecimalOrHexOnly) {
  struct Case {
    const char* text;
    // Empty where the text is no number. That is kept apart from 0, which is one; the optionals
    // are compared whole, so neither can pass for the other.
    std::optional<uint64_t> want;
  };
  const Case kCases[] = {
      {"64", 64},
      {"0100", 100},  // not octal 64
      {"010", 10},    // not octal 8
      {"0", 0},
      {"0x40", 64},
      {"0X40", 64},
      {"0xff", 255},
      {"0x0100", 256},
      {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999", UINT64_MAX},  // past 64 bits: saturates, refused by range
      {"0xFFFFFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"x40", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"64.5", std::nullopt},
      {"64abc", std::nullopt},
      {"0o10", std::nullopt},
      {"0b1", std::nullopt},
      {"0x1g", std::nullopt},
      {"ff", std::nullopt},  // hex digits need the 0x
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_number(c.text), c.want);
  }
}

// The same rule seen through check_options, for size, mask and runs. Read as octal, 0100 would be
// 64 MiB, 010 would be mask 8 and 0255 mask 173. Those lie within the limits, so the mistake would
// show as a different run and not as a refusal; hence the values are compared, not just ok().
TEST(CheckOptions, NumbersAreNeverOctal) {
  struct Case {
    const char* size;
    const char* mask;
    const char* runs;
    int32_t want_size;
    uint32_t want_mask;
    int want_runs;
  };
  const Case kCases[] = {
      {"0100", "010", "010", 100, 10, 10},
      {"0x40", "0x10", "0x2", 64, 16, 2},
      {"00064", "0255", "01", 64, 255, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    Options o;
    o.size = c.size;
    o.mask = c.mask;
    o.runs = c.runs;
    const Result<Settings> s = check_options(o);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(s->plan.size_mb, c.want_size);
    EXPECT_EQ(s->plan.mask, c.want_mask);
    EXPECT_EQ(s->plan.runs, c.want_runs);
  }
}

// Sizes take a unit and times a suffix; every refusal says what is
// accepted, and gives the limits in the unit that was typed.
TEST(CheckOptions, SizesAndTimesWithUnits) {
  struct Case {
    const char* size;
    const char* time;
    int32_t want_size;   // MiB; 0: refused
    uint32_t want_ms;
    // A text that ends in a blank is the beginning of a syntax refusal, and the loop then also
    // looks for one of the two hints below. The others are range refusals. The trailing blank is
    // therefore part of the data: trimming it would drop a check.
    const char* why;     // the refusal's text
  };
  const char* kNotASize =
      "is not a size: give MiB (1024), or a unit after the number (512M, 4GiB, 4GB, 1.5G)";
  const char* kNotATime =
      "is not a duration: give seconds (10, 1.5, 10s) or milliseconds (1500ms)";
  // A fraction needs digits on both sides of the point, so 1.G and .5G are refused. Seconds may
  // have one and milliseconds may not: 1.5s is 1500, 1.5ms is an error. Hex goes without a unit:
  // 0x400 is taken, 0x4G is not. 64MB comes to 61.04 MiB and falls below the minimum, though 64M
  // meets it.
  const Case kCases[] = {
      {"1024", "5", 1024, 5000, ""},
      {"512M", "10s", 512, 10000, ""},
      {"512MiB", "1.5s", 512, 1500, ""},
      {"4G", "1500ms", 4096, 1500, ""},
      {"4g", "60", 4096, 60000, ""},
      {"32GiB", "2.25", 32768, 2250, ""},
      {"0x400", "1", 1024, 1000, ""},
      {"64k", "5", 0, 0, "size '64k' "},
      {"4T", "5", 0, 0, "size '4T' "},
      {"0x4G", "5", 0, 0, "size '0x4G' "},
      {"G", "5", 0, 0, "size 'G' "},
      // GiB and G are 2^30 bytes, GB 10^9, MB 10^6; fractions are rounded
      // to the nearest whole MiB, which is what the library takes.
      {"4GiB", "5", 4096, 5000, ""},
      {"4GB", "5", 3815, 5000, ""},      // 3814.697 MiB
      {"1.5G", "5", 1536, 5000, ""},
      {"0.5gb", "5", 477, 5000, ""},     // 476.837 MiB
      {"100MB", "5", 95, 5000, ""},      // 95.367 MiB
      {"64.4M", "5", 64, 5000, ""},
      {"0.0625G", "5", 64, 5000, ""},
      {"34GB", "5", 32425, 5000, ""},
      {"1.G", "5", 0, 0, "size '1.G' "},
      {".5G", "5", 0, 0, "size '.5G' "},
      {"1,5G", "5", 0, 0, "size '1,5G' "},
      {"1.5e3M", "5", 0, 0, "size '1.5e3M' "},
      {"0x1.8G", "5", 0, 0, "size '0x1.8G' "},
      {"4 GB", "5", 0, 0, "size '4 GB' "},
      {"64MB", "5", 0, 0, "size 64MB (61 MiB) is out of range (64 to 1073741824 MiB)"},
      {"35GB", "5", 33379, 5000, ""},  // above the seven calls' 32 GiB: a plan
      {"1048576.1G", "5", 0, 0, "size 1048576.1G (1073741926 MiB) is out of range (64M to 1048576G)"},
      {"63.4M", "5", 0, 0, "size 63.4M (63 MiB) is out of range (64M to 1073741824M)"},
      {"64.5", "5", 0, 0, "size '64.5' "},  // a bare number is whole MiB
      {"1048577G", "5", 0, 0, "size 1048577G is out of range (64M to 1048576G)"},
      {"63M", "5", 0, 0, "size 63M is out of range (64M to 1073741824M)"},
      {"63", "5", 0, 0, "size 63 MiB is out of range (64 to 1073741824 MiB)"},
      {"99999999999999999999G", "5", 0, 0, "is out of range (64M to 1048576G)"},
      {"1024", "10x", 0, 0, "time '10x' "},
      {"1024", "1.5ms", 0, 0, "time '1.5ms' "},
      {"1024", "1,5", 0, 0, "time '1,5' "},
      {"1024", "1e1", 0, 0, "time '1e1' "},
      {"1024", "-5", 0, 0, "time '-5' "},
      {"1024", "5.", 0, 0, "time '5.' "},
      {"1024", "s", 0, 0, "time 's' "},
      {"1024", "nan", 0, 0, "time 'nan' "},
      {"1024", "500ms", 0, 0, "time 500 ms per test is out of range (1000 to 60000 ms)"},
      {"1024", "61s", 0, 0, "time 61 s per test is out of range (1 to 60 s)"},
      {"1024", "0.9994", 0, 0, "time 0.9994 s per test is out of range (1 to 60 s)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.time);
    Options o;
    o.size = c.size;
    o.time = c.time;
    const Result<Settings> s = check_options(o);
    // A wanted size of 0 can stand for a refusal because the least accepted size is 64. Past this
    // line the row and the result agree, so the code below may read the plan or the error.
    ASSERT_EQ(s.ok(), c.want_size != 0) << (s.ok() ? "" : s.error().text);
    if (s.ok()) {
      EXPECT_EQ(s->plan.size_mb, c.want_size);
      EXPECT_EQ(s->plan.duration_ms, c.want_ms);
      continue;
    }
    const std::string& text = s.error().text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    // back() needs a non-empty string, so a refused row must give a text. Accepted rows, which
    // have none, went on to the next case above.
    if (std::string(c.why).back() == ' ') {
      // The first letter of the wanted text tells which hint to expect: s for size, otherwise
      // time.
      EXPECT_NE(text.find(c.why[0] == 's' ? kNotASize : kNotATime), std::string::npos) << text;
    }
  }
}

// Every place that shows the settings words them from the same parts.
TEST(SettingsText, EachPlaceItsOwnWords) {
  struct Case {
    SettingsForm form;
    int runs;
    const char* want;
  };
  // The header counts the tests, the banner leaves them out, and the other forms name them.
  // measure and fio do not mention the runs, although their rows have 3.
  const Case kCases[] = {
      {SettingsForm::banner, 1, "64 MiB, 1.5 s per test, 1 run"},
      {SettingsForm::banner, 3, "64 MiB, 1.5 s per test, 3 runs"},
      {SettingsForm::header, 1, "64 MiB test file, 1.5 s per test, 3 of 8 tests, 1 run"},
      {SettingsForm::header, 3,
       "64 MiB test file, 1.5 s per test, 3 of 8 tests, 3 runs (median; min-max below)"},
      {SettingsForm::page, 1, "64 MiB test file, 1.5 s per test, 1 run; SEQ1M Q8T1, RND4K Q1T1 Read"},
      {SettingsForm::page, 3,
       "64 MiB test file, 1.5 s per test, 3 runs (median; min\u2013max below it); SEQ1M Q8T1, "
       "RND4K Q1T1 Read"},
      {SettingsForm::measure, 3, "64 MiB, 1.5 s per test, SEQ1M Q8T1, RND4K Q1T1 Read"},
      {SettingsForm::merged, 1, "64 MiB, 1.5 s per test, SEQ1M Q8T1, RND4K Q1T1 Read, 1 run"},
      {SettingsForm::fio, 3, "64 MiB test file, 1.5 s per test; SEQ1M Q8T1, RND4K Q1T1 Read"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // 0x43 is bits 0, 1 and 6: three tests, hence 3 of 8, but two names, since bits 0 and 1 are
    // the read and the write of one pattern. The values are given by position, so the order of
    // RunPlan's first four fields matters here.
    EXPECT_EQ(settings_text(RunPlan{64, 1500, 0x43, c.runs}, c.form), c.want);
  }
}

// Both bits of a pair give the bare pattern, and a single bit adds its direction. 0x43 has bit 6
// without bit 7, so RND4K Q1T1 gets Read; 0x80 is bit 7 alone, its write.
TEST(DescribeTests, NamesPairsOnce) {
  EXPECT_EQ(describe_tests(0xFF), "SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, RND4K Q1T1");
  EXPECT_EQ(describe_tests(0x43), "SEQ1M Q8T1, RND4K Q1T1 Read");
  EXPECT_EQ(describe_tests(0x80), "RND4K Q1T1 Write");
}

}  // namespace
}  // namespace kcli
