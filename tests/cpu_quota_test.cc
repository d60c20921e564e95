// The reading of a CPU quota from the kernel's control-group files: each
// case lays out a small tree of real files (a mount table, a membership
// list and the groups' control files) in a temporary directory and reads
// it as the library reads /proc/self and /sys/fs/cgroup.
#include "cpu_quota.h"

#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "testutil.h"

namespace {

// "@" in a file's path or text stands for the temporary directory.
struct File {
  const char* path;
  const char* text;
};

// The tables below are constants, but the directory's name is known only at run time, so both
// paths and mount points get it here.
std::string expand(const char* s, const std::string& root) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == '@') {
      out += root;
    } else {
      out += *p;
    }
  }
  return out;
}

// Each path must begin with "@/", because the search for directories to make starts just past the
// root and its slash.
void lay_out(const std::string& root, const std::vector<File>& files) {
  for (const File& f : files) {
    const std::string path = expand(f.path, root);
    for (size_t k = root.size() + 1; k < path.size(); ++k) {
      // Makes each parent in turn: for @/unified/a/b/cpu.max these are unified, unified/a and
      // unified/a/b. The result is ignored because files of the same group find their directories
      // already there.
      if (path[k] == '/') mkdir(path.substr(0, k).c_str(), 0755);
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before anything reads it.
    std::ofstream(path) << expand(f.text, root);
  }
}

// The optional field shared:9 shifts what follows it, so the file system type cannot be found by
// counting fields from the left, only from the lone dash. The cpuset row must not be taken for the
// cpu controller.
const char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / @/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / @/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
const char kV2Mounts[] = "46 36 0:42 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The cgroup2 row comes first, so a reader that settled for the first control-group mount would
// miss the quota in the cpu hierarchy.
const char kHybridMounts[] =
    "46 36 0:42 / @/unified rw,relatime - cgroup2 cgroup2 rw\n"
    "37 36 0:33 / @/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

// throttled_time is in nanoseconds: 2500000000 is expected back as 2500000 microseconds. The
// throttled_usec of the other table is taken as it stands.
const char kV1Stat[] =
    "nr_periods 40\nnr_throttled 12\nthrottled_time 2500000000\nnr_bursts 0\nburst_time 0\n";
const char kV2Stat[] =
    "usage_usec 900\nuser_usec 600\nsystem_usec 300\nnr_periods 7\nnr_throttled 3\n"
    "throttled_usec 4500\n";

struct Case {
  const char* what;
  std::vector<File> files;
  // 0 or a negative errno. Missing group files and a malformed limit still count as success; an
  // unreadable membership list does not.
  int32_t want_result;
  // Quota divided by period, so 10000 over 100000 is 0.1 CPUs; 0.0 means no limit.
  double want_cpus;
  // 1 when the counters were found, even if no quota is set; with 0 the three counts below are 0
  // too.
  int32_t want_stat;
  uint64_t periods, throttled, throttled_us;
};

TEST(CpuQuota, ReadsTheTightestLimitAndItsGroupsCounters) {
  // Where group and parent both have a quota, the smaller wins and brings its own counters:
  // 50000/100000 = 0.5 above beats 200000/100000 = 2.0, so 7, 3 and 4500 are wanted, not the
  // child's 1, 0 and 0. In the container case the mount shows /docker/c1 as its top, so that
  // prefix is taken off /docker/c1/job and the files are looked for in @/cpu/job. The mount table
  // writes a blank as octal \040.
  const Case kCases[] = {
      {"unified: a quota on the process's group",
       {{"@/mountinfo", kV2Mounts},
        {"@/cgroup", "0::/a/b\n"},
        {"@/unified/a/b/cpu.max", "10000 100000\n"},
        {"@/unified/a/b/cpu.stat", kV2Stat}},
       0, 0.1, 1, 7, 3, 4500},
      {"unified: no quota (max)",
       {{"@/mountinfo", kV2Mounts},
        {"@/cgroup", "0::/a\n"},
        {"@/unified/a/cpu.max", "max 100000\n"},
        {"@/unified/a/cpu.stat", kV2Stat}},
       0, 0.0, 1, 7, 3, 4500},
      {"unified: the group above holds the tighter quota, and its counters count",
       {{"@/mountinfo", kV2Mounts},
        {"@/cgroup", "0::/a/b\n"},
        {"@/unified/a/cpu.max", "50000 100000\n"},
        {"@/unified/a/cpu.stat", kV2Stat},
        {"@/unified/a/b/cpu.max", "200000 100000\n"},
        {"@/unified/a/b/cpu.stat", "usage_usec 1\nnr_periods 1\nnr_throttled 0\n"
                                   "throttled_usec 0\n"}},
       0, 0.5, 1, 7, 3, 4500},
      {"cpu hierarchy: quota and period, throttled time in ns",
       {{"@/mountinfo", kV1Mounts},
        {"@/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/k\n0::/\n"},
        {"@/cpu,cpuacct/k/cpu.cfs_quota_us", "10000\n"},
        {"@/cpu,cpuacct/k/cpu.cfs_period_us", "100000\n"},
        {"@/cpu,cpuacct/k/cpu.stat", kV1Stat}},
       0, 0.1, 1, 40, 12, 2500000},
      {"cpu hierarchy: quota -1 is none",
       {{"@/mountinfo", kV1Mounts},
        {"@/cgroup", "4:cpu,cpuacct:/\n"},
        {"@/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"@/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"@/cpu,cpuacct/cpu.stat", "nr_periods 0\nnr_throttled 0\nthrottled_time 0\n"}},
       0, 0.0, 1, 0, 0, 0},
      {"both hierarchies, the controller in the cpu one",
       {{"@/mountinfo", kHybridMounts},
        {"@/cgroup", "4:cpu,cpuacct:/k\n0::/k\n"},
        {"@/unified/k/cpu.stat", "usage_usec 5\n"},
        {"@/cpu,cpuacct/k/cpu.cfs_quota_us", "250000\n"},
        {"@/cpu,cpuacct/k/cpu.cfs_period_us", "100000\n"},
        {"@/cpu,cpuacct/k/cpu.stat", kV1Stat}},
       0, 2.5, 1, 40, 12, 2500000},
      {"a mount of a group below the root (a container's view)",
       {{"@/mountinfo",
         "37 36 0:33 /docker/c1 @/cpu rw - cgroup cgroup rw,cpu\n"},
        {"@/cgroup", "1:cpu:/docker/c1/job\n"},
        {"@/cpu/job/cpu.cfs_quota_us", "20000\n"},
        {"@/cpu/job/cpu.cfs_period_us", "100000\n"},
        {"@/cpu/job/cpu.stat", kV1Stat}},
       0, 0.2, 1, 40, 12, 2500000},
      {"a mount point with a blank, escaped in the mount table",
       {{"@/mountinfo", "46 36 0:42 / @/uni\\040fied rw - cgroup2 cgroup2 rw\n"},
        {"@/cgroup", "0::/\n"},
        {"@/uni fied/cpu.max", "30000 100000\n"},
        {"@/uni fied/cpu.stat", kV2Stat}},
       0, 0.3, 1, 7, 3, 4500},
      {"the group's files are missing: no limit, no counters",
       {{"@/mountinfo", kV1Mounts}, {"@/cgroup", "4:cpu,cpuacct:/gone\n"}},
       0, 0.0, 0, 0, 0, 0},
      {"no cgroup mounted at all",
       {{"@/mountinfo", "36 27 0:32 / /tmp rw - tmpfs tmpfs rw\n"}, {"@/cgroup", "0::/\n"}},
       0, 0.0, 0, 0, 0, 0},
      {"a malformed cpu.max",
       {{"@/mountinfo", kV2Mounts},
        {"@/cgroup", "0::/a\n"},
        {"@/unified/a/cpu.max", "garbage\n"},
        {"@/unified/a/cpu.stat", kV2Stat}},
       0, 0.0, 1, 7, 3, 4500},
      {"the membership list cannot be read", {{"@/mountinfo", kV2Mounts}}, -ENOENT, 0.0, 0, 0,
       0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    lay_out(dir.path, c.files);
    // These strings must outlive the read, since src holds only pointers into them.
    const std::string mountinfo = dir.file("mountinfo");
    const std::string cgroup = dir.file("cgroup");
    const ks_cgroup_sources src = {mountinfo.c_str(), cgroup.c_str()};
    ks_cpu_quota q;
    // A value that no case wants, so a read that leaves the limit untouched fails, also where 0.0
    // is expected.
    q.limit_cpus = 99.0;
    EXPECT_EQ(ks_cpu_quota_read(&src, &q), c.want_result);
    EXPECT_DOUBLE_EQ(q.limit_cpus, c.want_cpus);
    EXPECT_EQ(q.have_stat, c.want_stat);
    EXPECT_EQ(q.nr_periods, c.periods);
    EXPECT_EQ(q.nr_throttled, c.throttled);
    EXPECT_EQ(q.throttled_us, c.throttled_us);
  }
}

// A read that fails midway leaves no half-read limit behind.
TEST(CpuQuota, AFailedReadOfTheMountTableGivesItsErrno) {
  kt::TempDir dir;
  lay_out(dir.path, {{"@/mountinfo", kV2Mounts},
                     {"@/cgroup", "0::/a\n"},
                     {"@/unified/a/cpu.max", "10000 100000\n"}});
  const std::string mountinfo = dir.file("mountinfo");
  const std::string cgroup = dir.file("cgroup");
  const ks_cgroup_sources src = {mountinfo.c_str(), cgroup.c_str()};
  kt::SysGuard guard;
  // Static because a lambda with captures could not be stored as a plain function pointer; set to
  // 0 separately so that a repeated run in one process counts afresh.
  static int reads;
  reads = 0;
  // The membership list takes two reads (its line, then the end).
  g_ks_sys.read = [](int fd, void* buf, size_t n) -> ssize_t {
    // The third read is the first on the mount table. This number depends on the membership list
    // being read first and in two reads, and has to change if either does.
    if (++reads == 3) {
      errno = EIO;
      return -1;
    }
    return read(fd, buf, n);
  };
  ks_cpu_quota q;
  EXPECT_EQ(ks_cpu_quota_read(&src, &q), -EIO);
  // 0.0 is also the answer for no quota, so only the return value tells a failed read from an
  // unlimited group.
  EXPECT_EQ(q.limit_cpus, 0.0);
  EXPECT_EQ(q.have_stat, 0);
}

TEST(CpuQuota, EffectiveCpusAreTheFewerOfAffinityAndQuota) {
  struct EffCase {
    int32_t cpus;
    double quota;
    double want;
  };
  // Zero on either side means that side sets no bound, so a plain minimum would be wrong: 0 CPUs
  // with quota 0.5 gives 0.5, and 8 CPUs with quota 0.0 gives 8. The result is 0 only when both
  // are.
  const EffCase kCases[] = {
      {15, 0.1, 0.1}, {1, 2.5, 1.0}, {0, 0.5, 0.5}, {8, 0.0, 8.0}, {0, 0.0, 0.0}};
  for (const EffCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, quota " << c.quota);
    ks_cpu_quota q;
    q.limit_cpus = c.quota;
    EXPECT_DOUBLE_EQ(ks_effective_cpus(c.cpus, q), c.want);
  }
}

}  // namespace
