// Where a long sequential write falls off its write cache: the single most
// likely change of level in a throughput series, and the sentence that
// says where it lies. Pure functions on the series; no system state.
#ifndef KESTRUM_HOST_MODEL_CLIFF_H_
#define KESTRUM_HOST_MODEL_CLIFF_H_

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcli {

// A change of level counts only when all of these hold:
// - each side covers at least kCliffMinSide intervals and kCliffMinSideMs
//   of time that lie nearer its own level than the other side's (levels as
//   time-weighted medians), so one slow interval, one fast one at the
//   start, or a slow end, is no cliff;
constexpr int kCliffMinSide = 4;
constexpr double kCliffMinSideMs = 1000;
// - the level falls by at least kCliffMinStep of the level before it (the
//   time-weighted means of the sides);
constexpr double kCliffMinStep = 0.15;
// - the step is at least kCliffMinT standard errors of the difference of
//   the two levels (the noise left around them), a bound that the largest
//   of the many splits of a steady noisy series does not reach;
constexpr double kCliffMinT = 6.0;
// - two levels fit the series better than any straight line does, so a
//   throughput that slides down evenly (a ramp) is no cliff either.
// The level of each side is the time-weighted mean of its middle: its first
// and last kCliffEdgeShare of time are left out, so that a burst where the
// series starts, or the stall and settling next to the fall, does not move
// it (the bytes of the fall count every interval).
constexpr double kCliffEdgeShare = 0.20;

// What the change-point test found on one series.
struct Cliff {
  // True when the series holds a fall that passes every rule above; the
  // fields below describe it. False for a rise, a ramp, noise, or a series
  // too short to hold two sides; `before_mbps` is then the series' mean
  // over time (0 for an empty series) and the rest is zero.
  bool found = false;
  double at_ms = 0;         // time from the start of the series to the fall
  double at_bytes = 0;      // bytes written by then (MB/s x time, 1 MB = 10^6 B)
  double before_mbps = 0;   // the level before the fall
  double after_mbps = 0;    // the level after it
  double t = 0;             // the step in standard errors (0 when not found)
};

// Finds the most likely single change of level in `mbps`, the MB/s of
// consecutive intervals whose true lengths in ms are `lengths_ms` (a folded
// or late interval is longer; each figure weighs by its length). The fall
// is placed inside the interval that straddles it, by where that interval's
// figure lies between the two levels; each level is the mean of the middle
// of its side (above) without that interval. A series whose lengths do not match,
// or hold a length that is not above 0, gives `found` false and no mean.
Cliff find_cliff(const std::vector<double>& mbps, const std::vector<double>& lengths_ms);

// The sentence every format prints for a sustained write: "fast for the
// first 23.4 GB (7.6 s) at 3100 MB/s, then 850 MB/s", or "no cliff: 850
// MB/s throughout". Sizes are decimal (MB below 1 GB, then GB, TB), with
// one decimal; MB/s as whole numbers from 10 up, one decimal below.
std::string cliff_text(const Cliff& cliff);

// The "cliff" object of a sustained row in the result document: "found",
// then, when found, "at_bytes" (whole bytes), "at_ms", "before_mbps" and
// "after_mbps" (two decimals), else "mbps" (the mean); and "text", the
// sentence. read_cliff reads it back: nullopt when a field is missing, of
// the wrong type, negative or not finite.
nlohmann::ordered_json cliff_json(const Cliff& cliff);
std::optional<Cliff> read_cliff(const nlohmann::json& j);

// Bytes as the sentence gives them: "104.9 MB", "23.4 GB", "1.2 TB".
std::string bytes_text(double bytes);

// The file of a sustained write that the user gave no size for takes the
// free space less a margin, the larger of kFillMarginShare of it and
// kFillMarginBytes, so that the file system, its journal and the other
// writers on it keep room while it runs.
constexpr double kFillMarginShare = 0.02;
constexpr unsigned long long kFillMarginBytes = 1ull << 30;
// A test file above this share of the free space is asked about first.
constexpr double kFillAskShare = 0.90;

// The size in whole MiB of a file that takes `free_bytes` less the margin;
// 0 when the margin leaves nothing.
unsigned long long fill_size_mb(unsigned long long free_bytes);

// True when a test file of `size_mb` MiB takes more than kFillAskShare of
// `free_bytes` (all of it when nothing is free).
bool fill_needs_consent(unsigned long long size_mb, unsigned long long free_bytes);

// The question asked before such a file is made, without a newline:
// "the test file takes 78.3 GB of the 80.1 GB free in /var/tmp (98%);
// write it? [y/N] ". `dir` is printed as given (made printable).
std::string fill_question(unsigned long long size_mb, unsigned long long free_bytes,
                          const std::string& dir);
// When the margin leaves less than the smallest file: "not enough free
// space in DIR for a sustained write: 800.0 MB is free and it leaves at
// least 1.1 GB of it; give a size with -s".
std::string fill_too_small(unsigned long long free_bytes, const std::string& dir);
// After any answer but yes: "not written: the test file would take 78.5
// GB of the 80.1 GB free in DIR".
std::string fill_declined(unsigned long long size_mb, unsigned long long free_bytes,
                          const std::string& dir);
// The refusal when there is nobody to ask: "... (98%): give --yes to
// write it, or a smaller -s".
std::string fill_refusal(unsigned long long size_mb, unsigned long long free_bytes,
                         const std::string& dir);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_CLIFF_H_
