// Direct I/O on a file whose alignment the plan's blocks may miss: the fill
// learns the file's direct-I/O alignment from the kernel, and a test whose
// block or buffers miss it runs buffered, with that reason, instead of
// failing every transfer with EINVAL.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "test_file.h"
#include "testutil.h"

namespace {

using json = nlohmann::json;

bool has_direct(const ks_file* f) { return (fcntl(f->fd, F_GETFL) & O_DIRECT) != 0; }

// What the faked statx answers: whether STATX_DIOALIGN is in its answer,
// and the two alignments.
bool g_answers = true;
uint32_t g_offset_align = 0;
uint32_t g_mem_align = 0;

int fake_statx(int fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  const int r = ::statx(fd, path, flags, mask, out);
  if (r != 0) return r;
  out->stx_mask &= ~STATX_DIOALIGN;
  out->stx_dio_offset_align = 0;
  out->stx_dio_mem_align = 0;
  if (g_answers) {
    out->stx_mask |= STATX_DIOALIGN;
    out->stx_dio_offset_align = g_offset_align;
    out->stx_dio_mem_align = g_mem_align;
  }
  return 0;
}

// The fill keeps what the kernel says direct I/O on the file demands, and
// each open with a block size fits it: a block that is not a multiple of
// the offset alignment, or buffers side by side from a 4096 boundary that
// would miss the memory alignment, open buffered (KS_IO_UNALIGNED, a mode
// the kernel told). Without an answer, and for a block that is not known,
// the open is direct as before. tmpfs takes O_DIRECT, so every direct case
// really is one.
TEST(DioAlign, FillRecordsTheAlignmentAndEachOpenFitsItsBlock) {
  struct Case {
    const char* what;
    bool answers;
    uint32_t offset_align, mem_align, block_size;
    int32_t want_mode;
    bool want_o_direct;
  };
  const Case kCases[] = {
      {"kernel without STATX_DIOALIGN", false, 0, 0, 4096, KS_IO_DIRECT, true},
      {"512-byte sectors, 4 KiB block", true, 512, 512, 4096, KS_IO_DIRECT, true},
      {"4 KiB sectors, 4 KiB block", true, 4096, 4096, 4096, KS_IO_DIRECT, true},
      {"16 KiB sectors, 4 KiB block", true, 16384, 512, 4096, KS_IO_UNALIGNED, false},
      {"16 KiB sectors, 1 MiB block", true, 16384, 512, 1048576, KS_IO_DIRECT, true},
      {"64 KiB sectors, 1 MiB block", true, 65536, 4, 1048576, KS_IO_DIRECT, true},
      {"16 KiB sectors, block not known", true, 16384, 512, 0, KS_IO_DIRECT, true},
      {"memory alignment above the buffers'", true, 512, 8192, 1048576, KS_IO_UNALIGNED,
       false},
      {"no direct I/O on the file (zeros)", true, 0, 0, 4096, KS_IO_PAGE_CACHE, true},
  };
  kt::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::SysGuard guard;
    g_answers = c.answers;
    g_offset_align = c.offset_align;
    g_mem_align = c.mem_align;
    g_ks_sys.statx = fake_statx;
    kt::HeldFile held(dir.path);
    ASSERT_EQ(ks_file_fill(&held.f, 1 << 20, nullptr, nullptr), 0);
    EXPECT_EQ(held.f.dio_offset_align, c.offset_align);
    EXPECT_EQ(held.f.dio_mem_align, c.mem_align);
    for (int32_t write : {0, 1}) {
      int32_t err = -1;
      ks_file* f = ks_file_open(&held.f, write, 1, &err, c.block_size);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(f->io_mode, c.want_mode);
      EXPECT_EQ(has_direct(f), c.want_o_direct);
      EXPECT_EQ(f->io_checked, c.answers ? 1 : 0);
      ks_file_close(f);
    }
    EXPECT_EQ(ks_file_delete(&held.f), 0);
  }
}

// An ext4 file system with 16 KiB blocks on a loop device with 16 KiB
// logical sectors, mounted at `dir` in this process's private mount
// namespace. The loop device is set to detach itself once unmounted, so
// it goes with the mount, also when the test process dies.
struct Loop16k {
  Loop16k(const std::string& image, const std::string& dir) : dir(dir) {
    const std::string make = "truncate -s 192M " + image;
    if (system(make.c_str()) != 0) return;
    const std::string attach = "losetup --sector-size 16384 -f --show " + image;
    FILE* p = popen(attach.c_str(), "r");
    if (p == nullptr) return;
    char name[64] = {};
    const bool named = fgets(name, sizeof name, p) != nullptr;
    if (pclose(p) != 0 || !named) return;
    device = name;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    const std::string mkfs = "mkfs.ext4 -q -F -b 16384 " + device + " >/dev/null 2>&1";
    mounted = system(mkfs.c_str()) == 0 && mount(device.c_str(), dir.c_str(), "ext4", 0,
                                                 nullptr) == 0;
    const std::string detach = "losetup -d " + device;
    (void)system(detach.c_str());
  }
  ~Loop16k() {
    if (mounted) umount2(dir.c_str(), 0);
  }
  Loop16k(const Loop16k&) = delete;
  Loop16k& operator=(const Loop16k&) = delete;
  kt::LoopLock lock;  // first in, last out: held from the attach to the detach
  std::string dir;
  std::string device;
  bool mounted = false;
};

uint32_t dio_offset_align(const std::string& path) {
  struct statx stx = {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &stx) != 0) return 0;
  return (stx.stx_mask & STATX_DIOALIGN) != 0 ? stx.stx_dio_offset_align : 0;
}

// The whole plan on a device that takes direct I/O only in 16 KiB units:
// the 1 MiB tests run direct, the 4 KiB tests buffered with the reason,
// and every test is measured.
TEST(DioAlign, SixteenKiBSectorsRunTheWholePlan) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir images("/tmp");
  kt::TempDir dir("/tmp");
  Loop16k loop(images.file("16k.img"), dir.path);
  if (!loop.mounted) GTEST_SKIP() << "cannot make a 16 KiB-sector loop device with ext4 here";
  {
    const std::string probe = dir.file("probe");
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const uint32_t align = dio_offset_align(probe);
    unlink(probe.c_str());
    if (align != 16384) {
      GTEST_SKIP() << "the kernel reports a direct-I/O alignment of " << align
                   << ", not 16384, for this file system";
    }
  }
  const int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_ALL_TESTS, 1000);
  ASSERT_GE(id, 0);
  EXPECT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_DONE);
  const json result = json::parse(kestrum_result(id));
  EXPECT_EQ(result["state"], KESTRUM_STATE_DONE) << result.dump();
  if (result.contains("results")) {
    for (const json& row : result["results"]) {
      EXPECT_EQ(row["read_done"], 1) << row.dump();
      EXPECT_EQ(row["write_done"], 1) << row.dump();
      EXPECT_GT(row["read_mbps"].get<double>(), 0.0) << row.dump();
      EXPECT_GT(row["write_mbps"].get<double>(), 0.0) << row.dump();
    }
  }
  const json detail = json::parse(kestrum_detail(id));
  ASSERT_EQ(detail["tests"].size(), 8u) << detail.dump();
  for (const json& t : detail["tests"]) {
    const std::string label = t["test"];
    SCOPED_TRACE(label);
    EXPECT_EQ(t["done"], 1);
    EXPECT_EQ(t["worker_errors"], 0);
    EXPECT_EQ(t["io_checked"], true);
    if (label.rfind("SEQ1M", 0) == 0) {
      EXPECT_EQ(t["io"], "direct");
      EXPECT_FALSE(t.contains("io_reason"));
    } else {
      EXPECT_EQ(t["io"], "buffered");
      EXPECT_EQ(t["io_reason"], "alignment");
    }
  }
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file(KESTRUM_TEST_FILE_NAME)));
}

}  // namespace
