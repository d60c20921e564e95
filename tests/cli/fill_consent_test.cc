// The sustained write's size and consent: sizes from the room, and every
// answer to the question, read from a real stream and written to a pipe.
#include "fill_consent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/cliff.h"

namespace kcli {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

// What was written to the pipe's write end, once it is closed.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FillConsent, SizesAndAnswers) {
  const uint64_t room = 100 * kGiB;  // fill_size_mb: 98 GiB, past the share that asks
  struct Case {
    const char* what;
    std::optional<uint64_t> size_mb;
    bool yes, can_ask;
    const char* typed;  // nullptr: nothing to read (end of input)
    uint64_t want_mb;   // 0: refused
    bool asked;
  };
  const Case kCases[] = {
      {"a small -s is not asked about", 1024, false, false, nullptr, 1024, false},
      {"--yes takes the free space", std::nullopt, true, false, nullptr, 98 * 1024, false},
      {"no terminal, no --yes: refused", std::nullopt, false, false, nullptr, 0, false},
      {"y", std::nullopt, false, true, "y\n", 98 * 1024, true},
      {"YES", std::nullopt, false, true, "YES\n", 98 * 1024, true},
      {"a -s past 90% is asked about too", 95 * 1024, false, true, "y\n", 95 * 1024, true},
      {"n", std::nullopt, false, true, "n\n", 0, true},
      {"an empty line is no", std::nullopt, false, true, "\n", 0, true},
      {"yes and more is no", std::nullopt, false, true, "yes please\n", 0, true},
      {"end of input is no", std::nullopt, false, true, nullptr, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    std::string typed = c.typed ? c.typed : "";
    FILE* in = fmemopen(typed.data(), typed.size(), "r");
    if (typed.empty()) in = fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    const Asking asking{c.yes, c.can_ask, in, pipe_fds[1]};
    const Result<uint64_t> got = consent_to_fill("/mnt/data", room, c.size_mb, asking);
    fclose(in);
    close(pipe_fds[1]);
    const std::string shown = drain(pipe_fds[0]);
    close(pipe_fds[0]);
    const uint64_t size = c.size_mb.value_or(98 * 1024);
    EXPECT_EQ(shown.rfind(fill_question(size, room, "/mnt/data"), 0) == 0, c.asked) << shown;
    if (c.want_mb > 0) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want_mb);
    } else if (c.asked) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, fill_declined(size, room, "/mnt/data"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, fill_refusal(size, room, "/mnt/data"));
    }
  }
}

TEST(FillConsent, TooLittleRoomForTheMargin) {
  const Asking asking{true, false, stdin, -1};
  const Result<uint64_t> got = consent_to_fill("/mnt/small", kGiB + (32ull << 20), std::nullopt, asking);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, fill_too_small(kGiB + (32ull << 20), "/mnt/small"));
  EXPECT_EQ(got.error().text,
            "not enough free space in /mnt/small for a sustained write: 1.1 GB is free and it "
            "leaves at least 1.1 GB of it; give a size with -s");
  // The smallest file exactly beside the margin is taken.
  EXPECT_EQ(*consent_to_fill("/mnt/small", kGiB + (64ull << 20), std::nullopt, asking), 64u);
}

}  // namespace
}  // namespace kcli
