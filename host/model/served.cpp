// Where a test's data came from, in words.
#include "model/served.h"

#include <cstdio>

namespace kcli {

namespace {

// "12.5% of the data", "less than 0.1% of the data", "none of the data".
std::string share_text(const ServedFrom& s) {
  if (s.device_bytes == 0 || s.test_bytes == 0) return "none of the data";
  const double share =
      100.0 * static_cast<double>(s.device_bytes) / static_cast<double>(s.test_bytes);
  if (share < 0.05) return "less than 0.1% of the data";
  char text[48];
  snprintf(text, sizeof text, "%.1f%% of the data", share);
  return text;
}

}  // namespace

const char* served_name(Served s) {
  switch (s) {
    case Served::device: return "device";
    case Served::cache: return "cache";
    case Served::unknown: break;
  }
  return "unknown";
}

std::string cache_warning(const char* label, bool write, const ServedFrom& s) {
  return std::string(label) + ": the device " + (write ? "wrote " : "read ") + share_text(s) +
         "; the figures come from a cache, not from the device";
}

}  // namespace kcli
