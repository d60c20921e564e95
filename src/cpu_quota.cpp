// The cpu controller of the process's control group: where the kernel
// mounts each hierarchy (the mount table), which group the process is in
// (its membership list), the limit of that group and of every group above
// it, and the throttling counters of the group whose limit is the
// tightest. Every file goes through g_ks_sys into a fixed buffer.
#include "cpu_quota.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "platform.h"

namespace {

// A group's directory or one of its files; a longer one is not read.
constexpr size_t kPath = 512;
// A line of the mount table or the membership list, the unread rest of a
// read and a control file (cpu.stat holds some 300 bytes).
constexpr size_t kLine = 512;
constexpr size_t kChunk = 512;
constexpr size_t kFile = 512;

// Reads the file at `path` into `buf` (capacity `cap`, NUL-terminated; a
// longer file is cut) and, when `st` is given, its identity. Returns the
// length read, or -errno of the open, read or fstat.
int32_t read_small(const char* path, char* buf, size_t cap, struct stat* st) {
  buf[0] = '\0';
  const int fd = g_ks_sys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -errno;
  size_t len = 0;
  int32_t err = 0;
  while (len < cap - 1) {
    const ssize_t n = g_ks_sys.read(fd, buf + len, cap - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = -errno;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  if (err == 0 && st != nullptr && g_ks_sys.fstat(fd, st) != 0) err = -errno;
  g_ks_sys.close(fd);
  buf[len] = '\0';
  return err != 0 ? err : static_cast<int32_t>(len);
}

// Calls fn(ctx, line) for each whole line of the file at `path`, without
// its newline; a line longer than kLine - 1 bytes is skipped, as a cut
// line could name a wrong path. Returns 0, or -errno of the open or read.
int32_t scan_lines(const char* path, void (*fn)(void*, char*), void* ctx) {
  const int fd = g_ks_sys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -errno;
  char chunk[kChunk];
  char line[kLine];
  size_t len = 0;
  bool cut = false;
  int32_t err = 0;
  for (;;) {
    const ssize_t n = g_ks_sys.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = -errno;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        line[len] = '\0';
        if (!cut) fn(ctx, line);
        len = 0;
        cut = false;
      } else if (len < sizeof line - 1) {
        line[len++] = chunk[i];
      } else {
        cut = true;
      }
    }
  }
  g_ks_sys.close(fd);
  return err;
}

// True when `item` is one of the `sep`-separated items of `list`.
bool has_item(const char* list, char sep, const char* item) {
  const size_t want = strlen(item);
  const char* p = list;
  for (;;) {
    const char* end = strchr(p, sep);
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (n == want && strncmp(p, item, n) == 0) return true;
    if (end == nullptr) return false;
    p = end + 1;
  }
}

// Copies `src` into `dst` (kPath bytes); false when it does not fit.
bool copy_path(char* dst, const char* src) {
  const int n = snprintf(dst, kPath, "%s", src);
  return n >= 0 && static_cast<size_t>(n) < kPath;
}

// The process's group in the unified hierarchy and in the one that holds
// the cpu controller.
struct membership {
  char v2[kPath] = {};
  char v1[kPath] = {};
  bool has_v2 = false;
  bool has_v1 = false;
};

// "0::/path" for the unified hierarchy, "N:cpu,cpuacct:/path" for others.
void membership_line(void* ctx, char* line) {
  membership* m = static_cast<membership*>(ctx);
  char* a = strchr(line, ':');
  if (a == nullptr) return;
  char* b = strchr(a + 1, ':');
  if (b == nullptr) return;
  *a = '\0';
  *b = '\0';
  const char* controllers = a + 1;
  const char* path = b + 1;
  if (strcmp(line, "0") == 0 && controllers[0] == '\0') {
    m->has_v2 = copy_path(m->v2, path);
  } else if (!m->has_v1 && has_item(controllers, ',', "cpu")) {
    m->has_v1 = copy_path(m->v1, path);
  }
}

// Where a hierarchy is mounted, and which of its groups is the mount's root.
struct hierarchy_mount {
  char point[kPath] = {};
  char root[kPath] = {};
  bool found = false;
};

struct mounts {
  hierarchy_mount v2;
  hierarchy_mount v1;
};

// The mount table writes a blank, tab, newline and backslash in a path as
// \040, \011, \012 and \134: decodes them in place.
void unescape(char* s) {
  char* w = s;
  for (const char* r = s; *r != '\0';) {
    if (r[0] == '\\' && r[1] >= '0' && r[1] <= '3' && r[2] >= '0' && r[2] <= '7' &&
        r[3] >= '0' && r[3] <= '7') {
      *w++ = static_cast<char>((r[1] - '0') * 64 + (r[2] - '0') * 8 + (r[3] - '0'));
      r += 4;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
}

// "id parent major:minor root point options [optional...] - type source
// super-options": the first mount of each hierarchy is the one used.
void mount_line(void* ctx, char* line) {
  mounts* m = static_cast<mounts*>(ctx);
  char* field[6] = {};
  int32_t n = 0;
  char* save = nullptr;
  while (n < 6) {
    char* t = strtok_r(n == 0 ? line : nullptr, " ", &save);
    if (t == nullptr) return;
    field[n++] = t;
  }
  // After the optional fields, which end at a lone "-".
  char* t = strtok_r(nullptr, " ", &save);
  while (t != nullptr && strcmp(t, "-") != 0) t = strtok_r(nullptr, " ", &save);
  if (t == nullptr) return;
  const char* type = strtok_r(nullptr, " ", &save);
  const char* source = strtok_r(nullptr, " ", &save);
  const char* super = strtok_r(nullptr, " ", &save);
  if (type == nullptr || source == nullptr || super == nullptr) return;
  hierarchy_mount* h = nullptr;
  if (strcmp(type, "cgroup2") == 0) {
    h = &m->v2;
  } else if (strcmp(type, "cgroup") == 0 && has_item(super, ',', "cpu")) {
    h = &m->v1;
  }
  if (h == nullptr || h->found) return;
  unescape(field[3]);
  unescape(field[4]);
  h->found = copy_path(h->root, field[3]) && copy_path(h->point, field[4]);
}

// The directory of the group `path` of a hierarchy mounted as `h`, into
// `dir` (kPath bytes); false when the group lies outside what the mount
// shows (the mount's root is below it) or the name is too long.
bool group_dir(const hierarchy_mount& h, const char* path, char* dir) {
  const char* rel = path;
  if (strcmp(h.root, "/") != 0) {
    const size_t n = strlen(h.root);
    if (strncmp(path, h.root, n) != 0 || (path[n] != '\0' && path[n] != '/')) return false;
    rel = path + n;
  }
  if (strcmp(rel, "/") == 0) rel = "";
  const int w = snprintf(dir, kPath, "%s%s", h.point, rel);
  return w >= 0 && static_cast<size_t>(w) < kPath;
}

// The first number of `text` (decimal, optionally negative), or `none`
// when it does not start with one.
int64_t leading_number(const char* text, int64_t none) {
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (end == text || errno != 0) return none;
  return v;
}

// The limit of one group in CPUs: 0 when it has none, -1 when its files
// cannot be read (the controller is not in this hierarchy).
double group_limit(const char* dir, bool unified) {
  char file[kPath];
  char text[kFile];
  if (unified) {
    // "max 100000" or "10000 100000": quota and period in microseconds.
    if (snprintf(file, sizeof file, "%s/cpu.max", dir) >= static_cast<int>(sizeof file) ||
        read_small(file, text, sizeof text, nullptr) < 0) {
      return -1.0;
    }
    if (strncmp(text, "max", 3) == 0) return 0.0;
    const int64_t quota = leading_number(text, -1);
    const char* space = strchr(text, ' ');
    const int64_t period = space != nullptr ? leading_number(space + 1, 0) : 0;
    return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period)
                                   : 0.0;
  }
  if (snprintf(file, sizeof file, "%s/cpu.cfs_quota_us", dir) >= static_cast<int>(sizeof file) ||
      read_small(file, text, sizeof text, nullptr) < 0) {
    return -1.0;
  }
  const int64_t quota = leading_number(text, -1);  // -1: no limit
  if (snprintf(file, sizeof file, "%s/cpu.cfs_period_us", dir) >= static_cast<int>(sizeof file) ||
      read_small(file, text, sizeof text, nullptr) < 0) {
    return -1.0;
  }
  const int64_t period = leading_number(text, 0);
  return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period)
                                 : 0.0;
}

// Reads the counters of cpu.stat in `dir` into `out`; have_stat stays 0
// when the file or its nr_throttled is missing.
void read_stat(const char* dir, bool unified, ks_cpu_quota* out) {
  char file[kPath];
  char text[kFile];
  struct stat st = {};
  if (snprintf(file, sizeof file, "%s/cpu.stat", dir) >= static_cast<int>(sizeof file) ||
      read_small(file, text, sizeof text, &st) < 0) {
    return;
  }
  bool throttled = false;
  for (char* line = text; line != nullptr && *line != '\0';) {
    char* next = strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    const char* space = strchr(line, ' ');
    if (space != nullptr) {
      const size_t key = static_cast<size_t>(space - line);
      const int64_t v = leading_number(space + 1, -1);
      const uint64_t value = v > 0 ? static_cast<uint64_t>(v) : 0;
      auto is = [&](const char* name) { return strlen(name) == key && strncmp(line, name, key) == 0; };
      if (is("nr_periods")) {
        out->nr_periods = value;
      } else if (is("nr_throttled")) {
        out->nr_throttled = value;
        throttled = v >= 0;
      } else if (unified && is("throttled_usec")) {
        out->throttled_us = value;
      } else if (!unified && is("throttled_time")) {
        out->throttled_us = value / 1000;  // nanoseconds here
      }
    }
    line = next;
  }
  if (!throttled) return;
  out->have_stat = 1;
  out->stat_dev = static_cast<uint64_t>(st.st_dev);
  out->stat_ino = static_cast<uint64_t>(st.st_ino);
}

// Reads one hierarchy for the group `path`: the tightest limit from the
// group up to the mount's root and the counters of the group that holds
// it (or of the process's own). False when the controller is not there:
// no group on the way has its limit files and the counters lack
// nr_throttled.
bool read_hierarchy(const hierarchy_mount& h, const char* path, bool unified,
                    ks_cpu_quota* out) {
  char dir[kPath];
  char stat_dir[kPath];
  if (!group_dir(h, path, dir)) return false;
  memcpy(stat_dir, dir, sizeof dir);
  const size_t top = strlen(h.point);
  bool controller = false;
  double tightest = 0.0;
  for (;;) {
    const double limit = group_limit(dir, unified);
    if (limit >= 0.0) controller = true;
    if (limit > 0.0 && (tightest == 0.0 || limit < tightest)) {
      tightest = limit;
      memcpy(stat_dir, dir, sizeof dir);
    }
    char* slash = strrchr(dir, '/');
    if (strlen(dir) <= top || slash == nullptr || static_cast<size_t>(slash - dir) < top) break;
    *slash = '\0';
  }
  ks_cpu_quota q;
  q.limit_cpus = tightest;
  read_stat(stat_dir, unified, &q);
  if (!controller && q.have_stat == 0) return false;
  *out = q;
  return true;
}

}  // namespace

const ks_cgroup_sources KS_CGROUP_SELF = {"/proc/self/mountinfo", "/proc/self/cgroup"};

int32_t ks_cpu_quota_read(const ks_cgroup_sources* src, ks_cpu_quota* out) {
  *out = ks_cpu_quota{};
  membership m;
  int32_t r = scan_lines(src->cgroup, membership_line, &m);
  if (r != 0) return r;
  mounts mt;
  r = scan_lines(src->mountinfo, mount_line, &mt);
  if (r != 0) return r;
  // The controller lives in one hierarchy only: the unified one where it
  // is enabled there, else the one of its own.
  if (m.has_v2 && mt.v2.found && read_hierarchy(mt.v2, m.v2, true, out)) return 0;
  if (m.has_v1 && mt.v1.found) (void)read_hierarchy(mt.v1, m.v1, false, out);
  return 0;
}

double ks_effective_cpus(int32_t cpus, const ks_cpu_quota& q) {
  const double affinity = static_cast<double>(cpus > 0 ? cpus : 0);
  if (q.limit_cpus <= 0.0) return affinity;
  return affinity > 0.0 && affinity < q.limit_cpus ? affinity : q.limit_cpus;
}

ks_cpu_quota ks_cpu_test_begin(test_detail* d) {
  ks_cpu_quota q;
  (void)ks_cpu_quota_read(&KS_CGROUP_SELF, &q);
  d->effective_cpus.store(ks_effective_cpus(d->cpus, q), std::memory_order_relaxed);
  return q;
}

void ks_cpu_test_end(test_detail* d, const ks_cpu_quota& begin) {
  ks_cpu_quota end;
  (void)ks_cpu_quota_read(&KS_CGROUP_SELF, &end);
  const double now = ks_effective_cpus(d->cpus, end);
  const double was = d->effective_cpus.load(std::memory_order_relaxed);
  if (now > 0.0 && (was == 0.0 || now < was)) {
    d->effective_cpus.store(now, std::memory_order_relaxed);
  }
  if (begin.have_stat == 0 || end.have_stat == 0 || begin.stat_dev != end.stat_dev ||
      begin.stat_ino != end.stat_ino || end.nr_periods < begin.nr_periods ||
      end.nr_throttled < begin.nr_throttled || end.throttled_us < begin.throttled_us) {
    return;
  }
  d->quota_periods = end.nr_periods - begin.nr_periods;
  d->throttled_periods = end.nr_throttled - begin.nr_throttled;
  d->throttled_us = end.throttled_us - begin.throttled_us;
  d->throttle_known.store(1, std::memory_order_release);
}
