// --print-fio for a plan on io_uring: one io_uring job per thread of a
// row, at the row's depth, with registered buffers and file; the threads
// engine keeps one psync job per worker. The job file is given to fio's
// own parser where fio is installed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "formats/fio_jobs.h"
#include "kestrum.h"
#include "model/plan.h"

namespace kcli {
namespace {

FioSettings settings(int engine) {
  FioSettings s;
  s.dir = "/var/tmp";
  Row r;
  r.random = true;
  r.block_size = 4096;
  r.in_flight = 32;
  r.threads = 2;
  s.plan.rows = {r};
  s.plan.mask = 1;
  s.plan.size_mb = 1024;
  s.plan.duration_ms = 5000;
  s.plan.engine = engine;
  return s;
}

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

TEST(PrintFioEngine, IoUringJobsKeepTheRowsDepthPerThread) {
  struct Case {
    const char* what;
    int engine;
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  const Case kCases[] = {
      {"io_uring",
       KESTRUM_ENGINE_IO_URING,
       {"--ioengine=io_uring", "--fixedbufs", "--registerfiles", "--numjobs=2", "--iodepth=32"},
       {"--ioengine=psync", "--numjobs=64"}},
      {"auto asks for io_uring", KESTRUM_ENGINE_AUTO, {"--ioengine=io_uring", "--iodepth=32"}, {}},
      {"threads",
       KESTRUM_ENGINE_THREADS,
       {"--ioengine=psync", "--numjobs=64", "--iodepth=1"},
       {"--fixedbufs", "--registerfiles", "io_uring"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = fio_jobs(settings(c.engine), FioForm::commands);
    for (const std::string& w : c.want) EXPECT_TRUE(has(text, w)) << w << "\n" << text;
    for (const std::string& n : c.never) EXPECT_FALSE(has(text, n)) << n << "\n" << text;
  }
}

// fio reads the job file as kestrum wrote it.
TEST(PrintFioEngine, FioParsesTheIoUringJobFile) {
  if (system("command -v fio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no fio here";
  char path[] = "/tmp/kestrum-fio-engine-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    out << fio_jobs(settings(KESTRUM_ENGINE_IO_URING), FioForm::jobfile);
  }
  const std::string cmd = std::string("fio --parse-only ") + path + " >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << "fio refused the job file " << path;
  unlink(path);
}

}  // namespace
}  // namespace kcli
