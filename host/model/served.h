// Whether a test's data came from the device or from a cache, as the
// block device's counters witnessed it (run/device_counters.h), and the
// warning that says so.
#ifndef KESTRUM_HOST_MODEL_SERVED_H_
#define KESTRUM_HOST_MODEL_SERVED_H_

#include <cstdint>
#include <string>

namespace kcli {

enum class Served { unknown, device, cache };

// "unknown", "device" or "cache": the values of "served_from".
const char* served_name(Served s);

// One test's verdict with the two byte counts it compares.
struct ServedFrom {
  Served verdict = Served::unknown;
  uint64_t test_bytes = 0;    // what the test read or wrote while it was watched
  uint64_t device_bytes = 0;  // what the device read or wrote meanwhile
};

// "RND4K Q1T1 Read: the device read 0.1% of the data; the figures come
// from a cache, not from the device".
std::string cache_warning(const char* label, bool write, const ServedFrom& s);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_SERVED_H_
