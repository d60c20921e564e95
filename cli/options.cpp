#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kestrum.h"

namespace kcli {

const TestName kTestNames[8] = {
    {"seq1m-q8t1-read", "SEQ1M Q8T1 Read"},   {"seq1m-q8t1-write", "SEQ1M Q8T1 Write"},
    {"seq1m-q1t1-read", "SEQ1M Q1T1 Read"},   {"seq1m-q1t1-write", "SEQ1M Q1T1 Write"},
    {"rnd4k-q32t1-read", "RND4K Q32T1 Read"}, {"rnd4k-q32t1-write", "RND4K Q32T1 Write"},
    {"rnd4k-q1t1-read", "RND4K Q1T1 Read"},   {"rnd4k-q1t1-write", "RND4K Q1T1 Write"},
};

const char* const kPairKeys[4] = {"seq1m-q8t1", "seq1m-q1t1", "rnd4k-q32t1", "rnd4k-q1t1"};
const char* const kPairNames[4] = {"SEQ1M Q8T1", "SEQ1M Q1T1", "RND4K Q32T1", "RND4K Q1T1"};

namespace {

constexpr uint32_t kReadMask = KESTRUM_SEQ1M_Q8T1_READ | KESTRUM_SEQ1M_Q1T1_READ |
                               KESTRUM_RND4K_Q32T1_READ | KESTRUM_RND4K_Q1T1_READ;
constexpr uint32_t kWriteMask = KESTRUM_ALL_TESTS & ~kReadMask;

std::string normalise(std::string_view item) {
  std::string out;
  for (char c : item) {
    if (c == ' ' || c == '_') c = '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Surrounding blanks (now dashes) around a comma-separated item.
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::optional<uint32_t> mask_of(const std::string& key) {
  if (key == "all") return KESTRUM_ALL_TESTS;
  if (key == "read") return kReadMask;
  if (key == "write") return kWriteMask;
  for (uint32_t i = 0; i < 8; ++i) {
    if (key == kTestNames[i].key) return 1u << i;
  }
  for (uint32_t k = 0; k < 4; ++k) {
    if (key == kPairKeys[k]) return 3u << (2 * k);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parse_test_list(std::string_view list, std::string* bad) {
  uint32_t mask = 0;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view raw = list.substr(pos, comma - pos);
    const std::string key = normalise(raw);
    if (!key.empty()) {
      const std::optional<uint32_t> m = mask_of(key);
      if (!m) {
        *bad = std::string(raw);
        return std::nullopt;
      }
      mask |= *m;
    }
    pos = comma + 1;
  }
  if (mask == 0) {
    bad->clear();
    return std::nullopt;
  }
  return mask;
}

std::optional<uint32_t> parse_mask(std::string_view text) {
  const std::string s(text);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < 1 || v > KESTRUM_ALL_TESTS) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<Format> parse_format(std::string_view text) {
  if (text == "text") return Format::text;
  if (text == "json") return Format::json;
  if (text == "csv") return Format::csv;
  if (text == "markdown" || text == "md") return Format::markdown;
  return std::nullopt;
}

std::string check_options(const Options& in, Settings* out) {
  if (in.size_mb < KESTRUM_MIN_SIZE_MB || in.size_mb > KESTRUM_MAX_SIZE_MB) {
    return "size " + std::to_string(in.size_mb) + " MiB is out of range (" +
           std::to_string(KESTRUM_MIN_SIZE_MB) + " to " +
           std::to_string(KESTRUM_MAX_SIZE_MB) + " MiB)";
  }
  const double ms = std::isfinite(in.time_s) ? std::round(in.time_s * 1000.0) : -1.0;
  if (ms < KESTRUM_MIN_DURATION_MS || ms > KESTRUM_MAX_DURATION_MS) {
    char text[64];
    snprintf(text, sizeof text, "%g", in.time_s);
    return std::string("time ") + text + " s per test is out of range (" +
           std::to_string(KESTRUM_MIN_DURATION_MS / 1000) + " to " +
           std::to_string(KESTRUM_MAX_DURATION_MS / 1000) + " s)";
  }
  if (!in.tests.empty() && !in.mask.empty()) return "--tests and --mask exclude each other";
  uint32_t mask = KESTRUM_ALL_TESTS;
  if (!in.tests.empty()) {
    std::string bad;
    const std::optional<uint32_t> m = parse_test_list(in.tests, &bad);
    if (!m) {
      return bad.empty() ? "--tests names no test"
                         : "unknown test '" + bad + "' (see --help for the names)";
    }
    mask = *m;
  } else if (!in.mask.empty()) {
    const std::optional<uint32_t> m = parse_mask(in.mask);
    if (!m) return "mask '" + in.mask + "' is out of range (1 to 255, or 0x01 to 0xff)";
    mask = *m;
  }
  if (in.runs < 1 || in.runs > 100) {
    return "runs " + std::to_string(in.runs) + " is out of range (1 to 100)";
  }
  const std::optional<Format> format = parse_format(in.format);
  if (!format) return "format '" + in.format + "' is unknown (text, json, csv or markdown)";
  if (in.dir.empty()) return "the directory is empty";

  out->dir = in.dir;
  out->size_mb = in.size_mb;
  out->duration_ms = static_cast<uint32_t>(ms);
  out->mask = mask;
  out->runs = in.runs;
  out->format = *format;
  out->output = in.output;
  out->quiet = in.quiet;
  out->no_color = in.no_color;
  return "";
}

std::string describe_tests(uint32_t mask) {
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  for (int k = 0; k < 4; ++k) {
    const uint32_t pair = (mask >> (2 * k)) & 3u;
    if (pair == 3u) {
      add(kPairNames[k]);
    } else if (pair != 0) {
      add(kTestNames[2 * k + (pair == 1u ? 0 : 1)].label);
    }
  }
  return out;
}

int count_tests(uint32_t mask) {
  int n = 0;
  for (int i = 0; i < 8; ++i) n += (mask >> i) & 1u;
  return n;
}

}  // namespace kcli
