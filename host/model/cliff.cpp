// The change-point test of a sustained write: one split of the series into
// two levels by weighted least squares over prefix sums, judged by its
// length on each side, its relative step, its t and a straight line.
#include "model/cliff.h"

#include "model/text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace kcli {

namespace {

// MB/s times ms is 10^3 bytes.
constexpr double kBytesPerMbpsMs = 1e3;
// The t of a split without any noise left is unbounded; this stands in.
constexpr double kMaxT = 1e6;

// Weighted sums of a range of the series.
struct Sums {
  double w = 0, wy = 0, wyy = 0;
  double mean() const { return w > 0 ? wy / w : 0; }
  double sse() const { return w > 0 ? std::fmax(0.0, wyy - wy * wy / w) : 0; }
};

Sums minus(const Sums& a, const Sums& b) { return {a.w - b.w, a.wy - b.wy, a.wyy - b.wyy}; }

// The time-weighted mean of the middle of [from, to) without interval
// `skip`: its first and last kCliffEdgeShare of time are left out, so
// that a burst where the series starts, or the settling next to the fall,
// does not move the level.
double interior_mean(const std::vector<double>& y, const std::vector<double>& w, size_t from,
                     size_t to, size_t skip) {
  double total = 0;
  for (size_t i = from; i < to; ++i) {
    if (i != skip) total += w[i];
  }
  const double lo = kCliffEdgeShare * total, hi = total - lo;
  double at = 0, sw = 0, swy = 0;
  for (size_t i = from; i < to; ++i) {
    if (i == skip) continue;
    const double inside = std::fmin(at + w[i], hi) - std::fmax(at, lo);
    if (inside > 0) {
      sw += inside;
      swy += inside * y[i];
    }
    at += w[i];
  }
  return sw > 0 ? swy / sw : 0;
}

// The time-weighted median of [from, to) without interval `skip`: the
// level that most of the side's time ran at, which one burst or stall at
// its edge does not move.
double median_without(const std::vector<double>& y, const std::vector<double>& w, size_t from,
                      size_t to, size_t skip) {
  std::vector<std::pair<double, double>> side;
  double total = 0;
  for (size_t i = from; i < to; ++i) {
    if (i == skip) continue;
    side.emplace_back(y[i], w[i]);
    total += w[i];
  }
  std::sort(side.begin(), side.end());
  double seen = 0;
  for (const auto& [v, weight] : side) {
    seen += weight;
    if (seen >= total / 2) return v;
  }
  return 0;
}

// Whether [from, to) without `skip` holds at least the least length of a
// side in intervals that lie nearer its own level `own` than `other`: an
// interval that the split had to take to leave the other side long enough
// belongs to neither.
bool side_holds(const std::vector<double>& y, const std::vector<double>& w, size_t from,
                size_t to, size_t skip, double own, double other) {
  int count = 0;
  double ms = 0;
  for (size_t i = from; i < to; ++i) {
    if (i == skip || !(std::fabs(y[i] - own) < std::fabs(y[i] - other))) continue;
    ++count;
    ms += w[i];
  }
  return count >= kCliffMinSide && ms >= kCliffMinSideMs;
}

// The residual sum of squares of the weighted least-squares line through
// the series, each figure at the middle of its interval.
double line_sse(const std::vector<double>& y, const std::vector<double>& w) {
  double sw = 0, sx = 0, sy = 0, start = 0;
  std::vector<double> x(y.size());
  for (size_t i = 0; i < y.size(); ++i) {
    x[i] = start + w[i] / 2;
    start += w[i];
    sw += w[i];
    sx += w[i] * x[i];
    sy += w[i] * y[i];
  }
  const double mx = sx / sw, my = sy / sw;
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    sxx += w[i] * (x[i] - mx) * (x[i] - mx);
    sxy += w[i] * (x[i] - mx) * (y[i] - my);
  }
  const double slope = sxx > 0 ? sxy / sxx : 0;
  double sse = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    const double r = y[i] - (my + slope * (x[i] - mx));
    sse += w[i] * r * r;
  }
  return sse;
}

std::string format(const char* form, double v) {
  char text[48];
  snprintf(text, sizeof text, form, v);
  return text;
}

std::string rate_text(double mbps) {
  return format(std::fabs(mbps) >= 10 ? "%.0f MB/s" : "%.1f MB/s", mbps);
}

std::string time_text(double ms) {
  const double s = ms / 1000;
  if (s < 60) return format("%.1f s", s);
  const long whole = std::lround(s);
  char text[48];
  if (whole < 3600) {
    snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
  } else {
    snprintf(text, sizeof text, "%ld h %ld min", whole / 3600, whole / 60 % 60);
  }
  return text;
}

// The margin a file that fills `free_bytes` leaves.
unsigned long long fill_margin(unsigned long long free_bytes) {
  const double share = kFillMarginShare * static_cast<double>(free_bytes);
  return share > static_cast<double>(kFillMarginBytes) ? static_cast<unsigned long long>(share)
                                                       : kFillMarginBytes;
}

std::string fill_of(unsigned long long size_mb, unsigned long long free_bytes,
                    const std::string& dir) {
  return bytes_text(static_cast<double>(size_mb) * 1048576.0) + " of the " +
         bytes_text(static_cast<double>(free_bytes)) + " free in " + printable(dir);
}

std::string fill_share(unsigned long long size_mb, unsigned long long free_bytes,
                       const std::string& dir) {
  const double size = static_cast<double>(size_mb) * 1048576.0;
  const double share = free_bytes > 0 ? size / static_cast<double>(free_bytes) : 1;
  return "the test file takes " + fill_of(size_mb, free_bytes, dir) + " (" +
         format("%.0f%%", share * 100) + ")";
}

}  // namespace

std::string bytes_text(double bytes) {
  if (bytes >= 1e12) return format("%.1f TB", bytes / 1e12);
  if (bytes >= 1e9) return format("%.1f GB", bytes / 1e9);
  return format("%.1f MB", bytes / 1e6);
}

unsigned long long fill_size_mb(unsigned long long free_bytes) {
  const unsigned long long margin = fill_margin(free_bytes);
  return free_bytes > margin ? (free_bytes - margin) >> 20 : 0;
}

std::string fill_too_small(unsigned long long free_bytes, const std::string& dir) {
  return "not enough free space in " + printable(dir) + " for a sustained write: " +
         bytes_text(static_cast<double>(free_bytes)) + " is free and it leaves at least " +
         bytes_text(static_cast<double>(fill_margin(free_bytes))) + " of it; give a size with -s";
}

std::string fill_declined(unsigned long long size_mb, unsigned long long free_bytes,
                          const std::string& dir) {
  return "not written: the test file would take " + fill_of(size_mb, free_bytes, dir);
}

bool fill_needs_consent(unsigned long long size_mb, unsigned long long free_bytes) {
  return static_cast<double>(size_mb) * 1048576.0 > kFillAskShare * static_cast<double>(free_bytes);
}

std::string fill_question(unsigned long long size_mb, unsigned long long free_bytes,
                          const std::string& dir) {
  return fill_share(size_mb, free_bytes, dir) + "; write it? [y/N] ";
}

std::string fill_refusal(unsigned long long size_mb, unsigned long long free_bytes,
                         const std::string& dir) {
  return fill_share(size_mb, free_bytes, dir) + ": give --yes to write it, or a smaller -s";
}

Cliff find_cliff(const std::vector<double>& mbps, const std::vector<double>& lengths_ms) {
  Cliff c;
  const size_t n = mbps.size();
  if (n != lengths_ms.size() || n == 0) return c;
  std::vector<Sums> prefix(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const double w = lengths_ms[i], y = mbps[i];
    if (!(w > 0) || !std::isfinite(w) || !std::isfinite(y)) return c;
    prefix[i + 1] = {prefix[i].w + w, prefix[i].wy + w * y, prefix[i].wyy + w * y * y};
  }
  const Sums& all = prefix[n];
  c.before_mbps = all.mean();

  // The split k (the first interval after the change) with the least
  // residual sum of squares, among those that leave both sides long enough.
  size_t best = 0;
  double best_sse = 0;
  for (size_t k = kCliffMinSide; k + kCliffMinSide <= n; ++k) {
    const Sums after = minus(all, prefix[k]);
    if (prefix[k].w < kCliffMinSideMs || after.w < kCliffMinSideMs) continue;
    const double sse = prefix[k].sse() + after.sse();
    if (best == 0 || sse < best_sse) {
      best = k;
      best_sse = sse;
    }
  }
  if (best == 0) return c;
  const Sums before = prefix[best];
  const Sums after = minus(all, before);
  const double a = before.mean(), b = after.mean();
  if (!(a > b)) return c;  // a rise, or no step at all

  // The noise left around the two levels, with the weights scaled to a
  // mean of one so that the count of intervals sets the degrees of freedom.
  const double mean_w = all.w / static_cast<double>(n);
  const double sigma2 = best_sse / mean_w / static_cast<double>(n - 2);
  const double se = std::sqrt(sigma2 * (mean_w / before.w + mean_w / after.w));
  const double t = se > 0 ? std::fmin((a - b) / se, kMaxT) : kMaxT;
  if (t < kCliffMinT) return c;
  if (!(best_sse < line_sse(mbps, lengths_ms))) return c;

  // The interval that straddles the change is the one next to the split
  // whose figure lies most nearly midway between the two levels; a figure
  // outside them (a burst, a stall) straddles nothing.
  size_t straddle = n;  // none: the change falls on the split itself
  double best_mid = 0;
  for (size_t j : {best - 1, best}) {
    const double f = (mbps[j] - b) / (a - b);
    const double mid = std::fmin(f, 1 - f);
    if (mid > best_mid) {
      best_mid = mid;
      straddle = j;
    }
  }
  const double a_level = interior_mean(mbps, lengths_ms, 0, best, straddle);
  const double b_level = interior_mean(mbps, lengths_ms, best, n, straddle);
  if (!(a_level - b_level >= kCliffMinStep * a_level)) return c;
  const double a_median = median_without(mbps, lengths_ms, 0, best, straddle);
  const double b_median = median_without(mbps, lengths_ms, best, n, straddle);
  if (!side_holds(mbps, lengths_ms, 0, best, straddle, a_median, b_median) ||
      !side_holds(mbps, lengths_ms, best, n, straddle, b_median, a_median)) {
    return c;
  }

  const size_t whole = straddle == n ? best : straddle;  // intervals wholly before
  c.at_ms = prefix[whole].w;
  c.at_bytes = prefix[whole].wy * kBytesPerMbpsMs;
  if (straddle != n) {
    const double f = std::fmin(1.0, std::fmax(0.0, (mbps[straddle] - b_level) /
                                                      (a_level - b_level)));
    c.at_ms += f * lengths_ms[straddle];
    c.at_bytes += f * lengths_ms[straddle] * a_level * kBytesPerMbpsMs;
  }
  c.found = true;
  c.before_mbps = a_level;
  c.after_mbps = b_level;
  c.t = t;
  return c;
}

nlohmann::ordered_json cliff_json(const Cliff& cliff) {
  const auto two = [](double v) { return std::round(v * 100) / 100; };
  nlohmann::ordered_json j;
  j["found"] = cliff.found;
  if (cliff.found) {
    j["at_bytes"] = static_cast<unsigned long long>(std::llround(cliff.at_bytes));
    j["at_ms"] = two(cliff.at_ms);
    j["before_mbps"] = two(cliff.before_mbps);
    j["after_mbps"] = two(cliff.after_mbps);
  } else {
    j["mbps"] = two(cliff.before_mbps);
  }
  j["text"] = cliff_text(cliff);
  return j;
}

std::optional<Cliff> read_cliff(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("found") || !j["found"].is_boolean()) return std::nullopt;
  const auto figure = [&j](const char* key, double* out) {
    if (!j.contains(key) || !j[key].is_number()) return false;
    *out = j[key].get<double>();
    return std::isfinite(*out) && *out >= 0;
  };
  Cliff c;
  c.found = j["found"].get<bool>();
  if (c.found) {
    if (!figure("at_bytes", &c.at_bytes) || !figure("at_ms", &c.at_ms) ||
        !figure("before_mbps", &c.before_mbps) || !figure("after_mbps", &c.after_mbps)) {
      return std::nullopt;
    }
  } else if (!figure("mbps", &c.before_mbps)) {
    return std::nullopt;
  }
  return c;
}

std::string cliff_text(const Cliff& cliff) {
  if (!cliff.found) return "no cliff: " + rate_text(cliff.before_mbps) + " throughout";
  return "fast for the first " + bytes_text(cliff.at_bytes) + " (" + time_text(cliff.at_ms) +
         ") at " + rate_text(cliff.before_mbps) + ", then " + rate_text(cliff.after_mbps);
}

}  // namespace kcli
