// A file system whose transfers a signal can interrupt: one file held in
// memory, served over /dev/fuse by a thread of the test process. Network and
// user-space file systems let a signal end a pending request with EINTR;
// tmpfs and local disks never do, so this is the fixture that makes the
// interrupt observable. It also counts what it is asked to store the way a
// deduplicating store would keep it: by the content of each 4 KiB block.
#ifndef KESTRUM_TESTS_FUSE_FS_H_
#define KESTRUM_TESTS_FUSE_FS_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kt {

class FuseFs {
 public:
  // Every read, write and flush is answered after `delay_us`. A request that
  // the kernel reports interrupted while it waits is answered with EINTR,
  // unless the request answered before it was too (so a caller that retries
  // always gets through), and for reads and writes only when it starts at a
  // multiple of `align`: then it is the first request of its system call,
  // which therefore fails with EINTR having transferred nothing.
  FuseFs(uint32_t delay_us, uint64_t align) : delay_us_(delay_us), align_(align) {}
  ~FuseFs();
  FuseFs(const FuseFs&) = delete;
  FuseFs& operator=(const FuseFs&) = delete;

  // Mounts the file system at `dir` (needs root and a private mount
  // namespace). False when /dev/fuse or the mount is not available.
  bool mount(const std::string& dir);

  void set_align(uint64_t align) { align_.store(align); }

  // Makes the next `count` reads, writes or flushes (`opcode` FUSE_READ,
  // FUSE_WRITE or FUSE_FSYNC) that start a system call certain to fail with
  // EINTR: each is held unanswered, `signo` is sent to the thread waiting in
  // it, and it is answered with EINTR once the kernel passes the interrupt on.
  // The retry that follows is answered as usual. A held request that sees no
  // interrupt within kHoldLimitUs is answered as usual and counted in
  // holds_expired, so a test fails instead of hanging.
  void interrupt_next(uint32_t opcode, int count, int signo);
  static constexpr int64_t kHoldLimitUs = 30000000;

  // Requests held by interrupt_next that were answered without an interrupt.
  std::atomic<int> holds_expired{0};

  // Requests answered with EINTR, by kind, since the last reset.
  std::atomic<int> interrupted_reads{0};
  std::atomic<int> interrupted_writes{0};
  std::atomic<int> interrupted_flushes{0};
  void reset_counts();

  // The thread that serves the requests; a signal storm should spare it.
  std::atomic<long> server_tid{0};

  // The most reads and writes held unanswered at once since the last
  // reset: the depth that callers kept in flight here.
  int max_in_flight() const { return max_in_flight_.load(); }
  void reset_max_in_flight() { max_in_flight_.store(0); }

  // Whole 4 KiB blocks of the file (at offsets that are multiples of 4096)
  // that writes stored, and how many distinct contents they held: the
  // blocks a deduplicating store would keep.
  struct BlockCount {
    uint64_t blocks = 0;
    uint64_t distinct = 0;
  };
  // The writes since the last reset_census: through the open that created
  // the file (its fill), through every later open (the tests), and all of
  // them together. Any thread; the answered writes are all counted.
  struct WriteCensus {
    BlockCount created;
    BlockCount reopened;
    BlockCount all;
  };
  WriteCensus census() const;
  void reset_census();

 private:
  struct Parked;
  void serve();
  bool handle(const char* req, size_t len, std::vector<Parked>* parked);
  // Whether a request is the first of its system call (see the constructor).
  bool first_of_call(const Parked& p) const;
  void answer(const Parked& p);
  void reply(uint64_t unique, int32_t error, const void* a = nullptr, size_t an = 0,
             const void* b = nullptr, size_t bn = 0);
  // Counts the whole 4 KiB blocks of a stored write in the census.
  void count_blocks(const Parked& p);

  const uint32_t delay_us_;
  std::atomic<uint64_t> align_;
  int fd_ = -1;
  std::string dir_;
  std::thread server_;
  std::atomic<bool> stop_{false};
  bool last_interrupted_ = false;
  // Requests still to hold, by kind (read, write, flush), and the signal.
  std::atomic<int> holds_[3] = {0, 0, 0};
  std::atomic<int> hold_signal_{0};
  std::atomic<int> max_in_flight_{0};
  // The one file: its name, whether it exists, and its bytes.
  std::string name_;
  bool exists_ = false;
  std::vector<char> data_;
  // Each open gets a handle number of its own; the creating opens are noted.
  uint64_t last_handle_ = 0;
  std::unordered_set<uint64_t> created_handles_;
  // The census: block contents by hash, per kind of open and together.
  struct Tally {
    uint64_t blocks = 0;
    std::unordered_set<uint64_t> contents;
    void add(uint64_t hash) {
      ++blocks;
      contents.insert(hash);
    }
    BlockCount count() const { return {blocks, contents.size()}; }
  };
  mutable std::mutex census_mutex_;
  Tally created_writes_;
  Tally reopened_writes_;
  Tally all_writes_;
};

}  // namespace kt

#endif  // KESTRUM_TESTS_FUSE_FS_H_
