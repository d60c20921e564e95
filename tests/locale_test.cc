// The reports under a host's numeric locale: a host that sets a locale with
// a decimal comma (as GUI toolkits do, for the process or one thread) still
// gets JSON with full stops, the same texts byte for byte. The locale is
// built for the test with localedef into a temporary directory.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "export.h"
#include "gtest/gtest.h"
#include "interface_version.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "testutil.h"

namespace {

using nlohmann::json;

constexpr const char* kLocale = "de_DE.UTF-8";

}  // namespace

// LeakSanitizer's controls, present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

// Loading a locale through LOCPATH makes glibc keep a copy of the path
// list that it never frees: the C library's, not the code under test's.
struct GlibcLocaleLoad {
  GlibcLocaleLoad() {
    if (__lsan_disable != nullptr) __lsan_disable();
  }
  ~GlibcLocaleLoad() {
    if (__lsan_enable != nullptr) __lsan_enable();
  }
  GlibcLocaleLoad(const GlibcLocaleLoad&) = delete;
  GlibcLocaleLoad& operator=(const GlibcLocaleLoad&) = delete;
};

// de_DE.UTF-8 compiled from the C library's locale sources into a
// directory of its own, found through LOCPATH. Empty when it cannot be had.
std::string build_locale(const kt::TempDir& dir) {
  const std::string out = dir.path + "/" + kLocale;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + out + " >/dev/null 2>&1";
  (void)!system(cmd.c_str());  // warnings give a nonzero status: the files decide
  struct stat st;
  if (stat((out + "/LC_NUMERIC").c_str(), &st) != 0) return "";
  setenv("LOCPATH", dir.path.c_str(), 1);
  return out;
}

// A taken slot filled by hand, as the driver leaves a run with figures.
struct FakeSession {
  explicit FakeSession(int32_t id) : id(id) {
    bench_session& s = g_sessions[id];
    g_in_use[id] = 1;
    s.test_mask = 0x03;
    s.file_size_mb = 64;
    s.duration_ms = 1000;
    snprintf(s.dir, sizeof s.dir, "/data");
    s.error[0] = '\0';
    s.prep_pct = 100.0;
    s.live_mbps = 1234.5;
    s.test_index = 1;
    s.results[0].mbps = 1234.567;
    s.results[0].iops = 1177.35;
    s.results[0].lat_us = 6789.06;
    s.results[0].done = 1;
  }
  ~FakeSession() { g_in_use[id] = 0; }
  int32_t id;
};

const char kProgress[] =
    "{\"state\":2,\"current_test\":\"SEQ1M Q8T1 Write\",\"test_index\":1,"
    "\"tests_total\":2,\"tests_done\":1,\"live_mbps\":1234.5,\"prep_pct\":100.0,"
    "\"percent\":55.0}";

std::string golden_result() {
  const std::string zero_row =
      "\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,\"read_lat_us\":0.0,"
      "\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,\"write_lat_us\":0.0}";
  return std::string("{\"state\":3,\"version\":\"") + KS_VERSION_TEXT +
         "\",\"file_size_mb\":64,\"duration_ms\":1000,\"dir\":\"/data\",\"results\":["
         "{\"test\":\"SEQ1M Q8T1\",\"read_done\":1,\"read_mbps\":1234.57,"
         "\"read_iops\":1177.3,\"read_lat_us\":6789.1,\"write_done\":0,"
         "\"write_mbps\":0.00,\"write_iops\":0.0,\"write_lat_us\":0.0},"
         "{\"test\":\"SEQ1M Q1T1\"," + zero_row + ",{\"test\":\"RND4K Q32T1\"," + zero_row +
         ",{\"test\":\"RND4K Q1T1\"," + zero_row + "]}";
}

TEST(Locale, ReportsKeepFullStopsUnderADecimalCommaLocale) {
  kt::TempDir dir("/tmp");
  if (build_locale(dir).empty()) GTEST_SKIP() << "localedef cannot build " << kLocale;
  enum class Scope { kProcess, kThread };
  struct Case {
    const char* what;
    Scope scope;
  };
  const Case kCases[] = {
      {"the process locale, set with setlocale(LC_ALL)", Scope::kProcess},
      {"this thread's locale, set with uselocale", Scope::kThread},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    locale_t thread_locale = static_cast<locale_t>(nullptr);
    locale_t before = static_cast<locale_t>(nullptr);
    {
      const GlibcLocaleLoad load;
      if (c.scope == Scope::kProcess) {
        ASSERT_NE(setlocale(LC_ALL, kLocale), nullptr);
      } else {
        thread_locale = newlocale(LC_ALL_MASK, kLocale, static_cast<locale_t>(nullptr));
        ASSERT_NE(thread_locale, static_cast<locale_t>(nullptr));
        before = uselocale(thread_locale);
      }
    }
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the fixture's locale has a decimal comma";

    FakeSession fs(0);
    g_sessions[0].state = KESTRUM_STATE_RUNNING;
    const std::string progress = kestrum_progress(0);
    g_sessions[0].state = KESTRUM_STATE_DONE;
    const std::string result = kestrum_result(0);
    snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the host's locale is back after the reports";

    if (c.scope == Scope::kProcess) {
      setlocale(LC_ALL, "C");
    } else {
      uselocale(before);
      freelocale(thread_locale);
    }
    EXPECT_EQ(progress, kProgress);
    EXPECT_EQ(result, golden_result());
    EXPECT_TRUE(json::accept(progress)) << progress;
    EXPECT_TRUE(json::accept(result)) << result;
  }
}

// The reports switch to the C locale object on every call; glibc hands out
// one static object for it, so a report allocates nothing for the switch.
TEST(Locale, TheCLocaleObjectIsStatic) {
  const locale_t a = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const locale_t b = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  EXPECT_NE(a, static_cast<locale_t>(nullptr));
  EXPECT_EQ(a, b);
  freelocale(a);
  freelocale(b);
}

}  // namespace
