// The in-memory FUSE file system of fuse_fs.h: the mount, and a server loop
// that parks each read, write and flush for a moment so that a signal can
// reach its caller while the kernel waits for the answer, or holds one until
// the signal it sent its caller has come back as an interrupt.
#include "fuse_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace kt {
namespace {

// Answers the kernel's FUSE requests for a root directory with at most one file in it, whose bytes
// live in data_. mount() starts a thread in serve(), which reads requests from fd_ and passes them
// to handle(); metadata requests are replied to there, while reads, writes and fsyncs go into a
// parked list local to that thread. They leave it through answer() once due, or early with EINTR
// when a FUSE_INTERRUPT names them. Other threads steer the server through atomics such as holds_,
// and the block tallies are shared under census_mutex_.
constexpr uint64_t kFileNode = 2;
constexpr uint32_t kMaxWrite = 131072;
// One read of the device returns a whole request, so the buffer must take the largest write plus
// its headers; it has to grow with kMaxWrite.
constexpr size_t kBufferSize = kMaxWrite + 65536;

// The slot of holds_ for a transfer's opcode, or -1.
int hold_slot(uint32_t opcode) {
  switch (opcode) {
    case FUSE_READ:
      return 0;
    case FUSE_WRITE:
      return 1;
    case FUSE_FSYNC:
      return 2;
    default:
      return -1;
  }
}

// Monotonic, so setting the wall clock cannot move a due time. 2 s and 345678 ns give 2000345.
int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// A request the kernel still waits on. It owns a copy of a write's data because the receive buffer
// is reused for the next request.
struct FuseFs::Parked {
  uint64_t unique;
  uint32_t opcode;
  int64_t due_us;
  uint64_t offset;
  uint32_t size;
  std::vector<char> bytes;  // a write's data
  bool held;                // by interrupt_next: answered EINTR on interrupt
  uint64_t handle;          // the open it came through
};

FuseFs::~FuseFs() {
  // dir_ is set only after a successful mount. The detach works even with files still open, but
  // may then leave the connection alive, so stop_ is needed as well to end the loop. The
  // descriptor is closed after the join because the server uses it until then.
  if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  stop_ = true;
  if (server_.joinable()) server_.join();
  if (fd_ >= 0) close(fd_);
}

bool FuseFs::mount(const std::string& dir) {
  fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return false;
  char options[128];
  snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fd_);
  if (::mount("kestrum-fuse", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  dir_ = dir;
  // Started last, when fd_ is valid and the mount exists; the thread then answers the kernel's
  // FUSE_INIT.
  server_ = std::thread([this] { serve(); });
  return true;
}

void FuseFs::interrupt_next(uint32_t opcode, int count, int signo) {
  // The signal is stored before the count, so a server that sees the new count also sees its
  // signal. The opcode must be a read, write or fsync, as its slot indexes holds_.
  hold_signal_.store(signo);
  holds_[hold_slot(opcode)].store(count);
}

void FuseFs::reset_counts() {
  interrupted_reads = 0;
  interrupted_writes = 0;
  interrupted_flushes = 0;
}

FuseFs::WriteCensus FuseFs::census() const {
  // One lock over the three counts makes them belong to the same moment.
  std::lock_guard<std::mutex> lock(census_mutex_);
  return {created_writes_.count(), reopened_writes_.count(), all_writes_.count()};
}

void FuseFs::reset_census() {
  std::lock_guard<std::mutex> lock(census_mutex_);
  created_writes_ = Tally();
  reopened_writes_ = Tally();
  all_writes_ = Tally();
}

void FuseFs::count_blocks(const Parked& p) {
  constexpr uint64_t kBlock = 4096;
  const bool created = created_handles_.count(p.handle) != 0;
  std::lock_guard<std::mutex> lock(census_mutex_);
  const uint64_t end = p.offset + p.bytes.size();
  // A 64-bit hash of the content stands for it: among the million blocks
  // a test can write, two different contents share one with a chance
  // below 1e-7.
  for (uint64_t at = (p.offset + kBlock - 1) / kBlock * kBlock; at + kBlock <= end;
       at += kBlock) {
    const uint64_t hash = std::hash<std::string_view>{}(
        std::string_view(p.bytes.data() + (at - p.offset), kBlock));
    (created ? created_writes_ : reopened_writes_).add(hash);
    all_writes_.add(hash);
  }
}

void FuseFs::reply(uint64_t unique, int32_t error, const void* a, size_t an,
                   const void* b, size_t bn) {
  fuse_out_header h{};
  h.len = static_cast<uint32_t>(sizeof h + an + bn);
  // Zero or a negative errno, as the protocol wants it.
  h.error = error;
  h.unique = unique;
  iovec iov[3] = {{&h, sizeof h}, {const_cast<void*>(a), an}, {const_cast<void*>(b), bn}};
  // The kernel may have dropped the request meanwhile (ENOENT): nothing to do.
  (void)writev(fd_, iov, 3);
}

void FuseFs::answer(const Parked& p) {
  // An ordinary answer lets the next unheld request be interrupted again; see FUSE_INTERRUPT in
  // handle().
  last_interrupted_ = false;
  // A held request that gets here reached its time limit without an interrupt.
  if (p.held) holds_expired.fetch_add(1);
  if (p.opcode == FUSE_READ) {
    // Clamped to the file's end: 4096 bytes at 8000 in a 10000-byte file return 2000, and a read
    // at or past the end returns 0 bytes, which means end of file.
    const uint64_t end = std::min<uint64_t>(p.offset + p.size, data_.size());
    const size_t n = p.offset < end ? static_cast<size_t>(end - p.offset) : 0;
    reply(p.unique, 0, n != 0 ? data_.data() + p.offset : nullptr, n);
  } else if (p.opcode == FUSE_WRITE) {
    // The data enters the file only here, so a write answered with EINTR leaves no trace in it.
    if (data_.size() < p.offset + p.bytes.size()) data_.resize(p.offset + p.bytes.size());
    memcpy(data_.data() + p.offset, p.bytes.data(), p.bytes.size());
    count_blocks(p);
    fuse_write_out out{};
    out.size = static_cast<uint32_t>(p.bytes.size());
    reply(p.unique, 0, &out, sizeof out);
  } else {
    reply(p.unique, 0);
  }
}

void FuseFs::serve() {
  sigset_t all;
  sigfillset(&all);
  // With every signal blocked here, one sent to the process is delivered to another thread.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  server_tid = static_cast<long>(syscall(SYS_gettid));
  std::vector<char> buf(kBufferSize);
  std::vector<Parked> parked;
  while (!stop_) {
    // At most 50 ms per wait, so stop_ is noticed even when idle. A request due in 3000 us
    // shortens it to that; an overdue one makes it 0.
    int64_t wait_us = 50000;
    for (const Parked& p : parked) wait_us = std::min(wait_us, p.due_us - now_us());
    const timespec ts = {0, std::max<int64_t>(wait_us, 0) * 1000};
    pollfd pfd = {fd_, POLLIN, 0};
    if (ppoll(&pfd, 1, &ts, nullptr) > 0) {
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == ENODEV) return;  // unmounted
      if (n > 0 && !handle(buf.data(), static_cast<size_t>(n), &parked)) return;
    }
    const int64_t now = now_us();
    // Runs after the incoming request was handled, so an interrupt just read still beats an answer
    // falling due. After an erase the next element sits at i, so i stays.
    for (size_t i = 0; i < parked.size();) {
      if (parked[i].due_us <= now) {
        answer(parked[i]);
        parked.erase(parked.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
}

bool FuseFs::first_of_call(const Parked& p) const {
  // A large transfer can arrive in pieces; one at a multiple of align_ is taken as the start of a
  // call. With align_ at 1048576, offset 131072 is not a start and 2097152 is. align_ must not be
  // 0.
  return p.opcode == FUSE_FSYNC || p.offset % align_.load() == 0;
}

bool FuseFs::handle(const char* req, size_t len, std::vector<Parked>* parked) {
  fuse_in_header in;
  memcpy(&in, req, sizeof in);
  const char* arg = req + sizeof in;
  auto attr_of = [this](uint64_t node) {
    fuse_attr a{};
    a.ino = node;
    a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    a.size = node == FUSE_ROOT_ID ? 0 : data_.size();
    // In units of 512 bytes, rounded up: 1000 bytes make 2.
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    return a;
  };
  auto entry = [&](uint64_t unique) {
    // The zeroed validity times keep the kernel from caching the name or attributes, so it asks
    // again.
    fuse_entry_out e{};
    e.nodeid = kFileNode;
    e.attr = attr_of(kFileNode);
    reply(unique, 0, &e, sizeof e);
  };
  fuse_open_out opened{};
  opened.open_flags = FOPEN_DIRECT_IO;  // every transfer reaches this server
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init;
      memcpy(&init, arg, sizeof init);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      // The lower of both minor versions, so neither side uses messages the other does not know.
      out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = kMaxWrite;
      out.time_gran = 1;
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_LOOKUP:
      if (exists_ && name_ == arg) {
        entry(in.unique);
      } else {
        reply(in.unique, -ENOENT);
      }
      return true;
    case FUSE_GETATTR:
    case FUSE_SETATTR: {
      if (in.opcode == FUSE_SETATTR) {
        fuse_setattr_in set;
        memcpy(&set, arg, sizeof set);
        // Only the size is acted on; other attribute changes are acknowledged and dropped.
        if ((set.valid & FATTR_SIZE) != 0) data_.resize(set.size);
      }
      fuse_attr_out out{};
      out.attr = attr_of(in.nodeid);
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_CREATE: {
      fuse_create_in create;
      memcpy(&create, arg, sizeof create);
      // The name follows the struct, NUL-terminated. It replaces any earlier one, as there is a
      // single file.
      name_ = arg + sizeof create;
      exists_ = true;
      data_.clear();
      // Handles start above 0 and are not reused, so count_blocks() can tell writes through a
      // creating open from those through a later one.
      opened.fh = ++last_handle_;
      created_handles_.insert(opened.fh);
      fuse_entry_out e{};
      e.nodeid = kFileNode;
      e.attr = attr_of(kFileNode);
      reply(in.unique, 0, &e, sizeof e, &opened, sizeof opened);
      return true;
    }
    case FUSE_OPEN: {
      fuse_open_in open_in;
      memcpy(&open_in, arg, sizeof open_in);
      if ((open_in.flags & O_TRUNC) != 0) data_.clear();
      opened.fh = ++last_handle_;
      reply(in.unique, 0, &opened, sizeof opened);
      return true;
    }
    case FUSE_UNLINK:
      if (exists_ && name_ == arg) {
        exists_ = false;
        data_.clear();
        reply(in.unique, 0);
      } else {
        reply(in.unique, -ENOENT);
      }
      return true;
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_FSYNC: {
      Parked p{in.unique, in.opcode, now_us() + delay_us_, 0, 0, {}, false, 0};
      if (in.opcode == FUSE_READ) {
        fuse_read_in r;
        memcpy(&r, arg, sizeof r);
        p.offset = r.offset;
        p.size = r.size;
      } else if (in.opcode == FUSE_WRITE) {
        fuse_write_in w;
        memcpy(&w, arg, sizeof w);
        p.offset = w.offset;
        p.size = w.size;
        p.handle = w.fh;
        p.bytes.assign(arg + sizeof w, arg + sizeof w + w.size);
      }
      // The caller's thread is blocked until this server answers, so the
      // signal sent now reaches it inside the request, and the kernel then
      // passes on a FUSE_INTERRUPT for it (in.pid is the calling thread).
      std::atomic<int>& holds = holds_[hold_slot(in.opcode)];
      if (first_of_call(p) && holds.load() > 0) {
        holds.fetch_sub(1);
        p.held = true;
        // Replaces the short delay, so the answer does not overtake the interrupt; the limit keeps
        // a lost one from blocking the caller forever.
        p.due_us = now_us() + kHoldLimitUs;
        // tgkill reaches one thread of this process only, so the caller must be one of its
        // threads. The interrupt is read by this same server thread later, when p is already
        // parked.
        syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(in.pid),
                hold_signal_.load());
      }
      parked->push_back(std::move(p));
      int transfers = 0;
      // Counts the transfers waiting at once, this one included: two reads and an fsync give 2.
      for (const Parked& q : *parked) transfers += q.opcode != FUSE_FSYNC ? 1 : 0;
      if (transfers > max_in_flight_.load()) max_in_flight_.store(transfers);
      return true;
    }
    case FUSE_INTERRUPT: {
      fuse_interrupt_in intr;
      memcpy(&intr, arg, sizeof intr);
      for (size_t i = 0; i < parked->size(); ++i) {
        const Parked& p = (*parked)[i];
        if (p.unique != intr.unique) continue;
        // Unheld requests get EINTR only at the start of a call and never twice running without an
        // ordinary answer between, so a retrying caller moves forward. An interrupt whose request
        // is already answered matches nothing and is ignored.
        if (!p.held && (last_interrupted_ || !first_of_call(p))) break;  // answered when due
        last_interrupted_ = true;
        reply(p.unique, -EINTR);
        if (p.opcode == FUSE_READ) interrupted_reads.fetch_add(1);
        if (p.opcode == FUSE_WRITE) interrupted_writes.fetch_add(1);
        if (p.opcode == FUSE_FSYNC) interrupted_flushes.fetch_add(1);
        // p refers into the vector, so it must not be used after this.
        parked->erase(parked->begin() + static_cast<long>(i));
        break;
      }
      return true;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
      return true;  // never answered
    case FUSE_FLUSH:
    case FUSE_RELEASE:
      reply(in.unique, 0);
      return true;
    case FUSE_DESTROY:
      reply(in.unique, 0);
      // Ends serve(), and with it the thread.
      return false;
    default:
      (void)len;
      reply(in.unique, -ENOSYS);
      return true;
  }
}

}  // namespace kt
