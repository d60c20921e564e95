// The test file of a session: held by identity and lock in its directory,
// created and filled, opened for each test (with the check of what direct
// I/O it really gets), closed and deleted. Calls platform only.
#ifndef KESTRUM_SRC_TEST_FILE_H_
#define KESTRUM_SRC_TEST_FILE_H_

#include <stdint.h>

#include <atomic>

#include "io_shared.h"
#include "kestrum.h"

// The seed of the test file's content (io_shared.h's generator).
constexpr uint64_t KS_FILL_SEED = 0x9E3779B97F4A7C15ull;

// How the transfers on an opened test file reach the storage.
enum ks_io_mode : int32_t {
  KS_IO_DIRECT = 0,      // opened for direct I/O, not refuted by the kernel
  KS_IO_REFUSED = 1,     // the direct open was refused (EINVAL): buffered
  KS_IO_PAGE_CACHE = 2,  // opened for direct I/O, but the file system reports
                         // no direct-I/O alignment: served by the page cache
  KS_IO_NOT_ASKED = 3,   // opened buffered because the caller asked so
  KS_IO_UNALIGNED = 4,   // direct I/O asked, but the test's blocks or buffers
                         // miss the file's direct-I/O alignment: buffered
};

// The alignment every transfer buffer of a test has (ks_arena's buffers
// start on 4096-byte boundaries).
constexpr uint32_t KS_BUFFER_ALIGN = 4096;

// The test file opened for one test. Owned by the opener until
// ks_file_close. A test of several workers gives each a descriptor of its
// own on the same file, with the same mode; a single worker uses `fd`.
// `io_checked` is 1 when the kernel confirmed `io_mode` (statx reported the
// direct-I/O alignment, or the mode is buffered), 0 when it could not tell
// (a kernel or file system without STATX_DIOALIGN): then the mode is only
// what the open obtained.
struct ks_file {
  int32_t fd;
  int32_t io_mode;  // ks_io_mode
  int32_t io_checked;
};

// once, on the host's thread at start, and every create, open, check and
// delete is relative to that descriptor: a host that changes its working
// directory, or a directory renamed during the run, changes nothing. From
// the fill on, the record keeps a descriptor of the file it created and the
// file's device and inode; every later open and the delete check them, so
// a file swapped in at the name is never opened for a test or deleted.
// A value-initialised record holds nothing. One thread at a time uses it:
// the host's before the driver starts and after it has been joined, the
// driver's in between.
struct ks_test_file {
  int32_t dir_fd = -1;    // the directory, or -1 when it could not be opened
  int32_t dir_errno = 0;  // why it could not be opened
  int32_t held_fd = -1;   // holds the file and its lock; -1 while none is held
  uint64_t dev = 0;       // the held file's identity (meaningful while held)
  uint64_t ino = 0;
  int32_t refused = 0;    // KS_REFUSED_*: why the fill left a found file alone
  // What direct I/O on the held file demands, as statx (STATX_DIOALIGN)
  // told the fill once the file was complete: the multiple that every
  // transfer's offset and length must be, and the alignment of its buffer.
  // Both 0 when the kernel did not say (no statx, a kernel before 6.1, a
  // file system that leaves it out) or reported no direct I/O.
  uint32_t dio_offset_align = 0;
  uint32_t dio_mem_align = 0;
};

// Why a fill refused the file it found at the name (and left it untouched).
constexpr int32_t KS_REFUSED_IN_USE = 1;   // another run holds its lock: EBUSY
constexpr int32_t KS_REFUSED_FOREIGN = 2;  // not a regular file of this user
                                           // with one link: EEXIST, or EPERM
                                           // for another user's

// Opens the directory `dir` for `f`, which holds nothing yet (a relative
// `dir` is resolved against the caller's working directory now). Returns 0,
// or -errno of the open: then f->dir_errno keeps it and the fill fails with
// it, so the failure reaches the host through the run, not the start.
int32_t ks_test_file_init(ks_test_file* f, const char* dir);

// Closes the record's descriptors; never deletes anything. A held file
// stays where it is. Null-safe for a record that holds nothing.
void ks_test_file_release(ks_test_file* f);

// Creates the test file KESTRUM_TEST_FILE_NAME in f's directory and takes
// an exclusive advisory lock (flock) on it, which the record holds until
// the delete, so that no other run, in this process or another, takes it
// over. A file already at the name is reused (truncated) only when it is
// an unlocked regular file of this user with one link, the leftover of a
// run of ours that was killed; anything else is refused and left
// untouched: a symlink (-ELOOP), a locked file (-EBUSY), another kind of
// file or one with more links (-EEXIST), another user's file (-EPERM),
// with the reason in f->refused. Never waits on a FIFO there. It writes
// `total` bytes of generator content through the page cache in 4 MiB
// chunks and pushes each to the device while it writes (sync_file_range,
// in pieces of 256 KiB with a bounded number in flight), so that the final
// flush finds the file nearly clean; then it drops the file's pages from
// the page cache (advice the file system may ignore) and records in f what
// direct I/O on the file demands (dio_offset_align, dio_mem_align).
// Before each chunk, and before each wait for a piece, it returns
// KS_CANCELLED if *cancel is set, so a cancel waits at most for one piece and for the writeback in
// flight (the kernel writes back whole folios, up to 2 MiB, whatever the
// piece). A file system that does not offer the piecewise writeback
// (EINVAL, ENOSYS) is flushed at the end alone. After each chunk it stores
// the percent written into *pct. A write or flush interrupted by a signal
// is retried; a short write
// fails with the errno that a write of the rest reports (EFBIG past the
// file-size limit, ENOSPC), or EIO. Either pointer may be null. Returns 0
// when the file is complete and on the device (then f holds it),
// KS_CANCELLED when cancelled (file deleted), or -errno of the directory's
// open or of the open, allocation, write, writeback or flush that failed (file
// deleted, except when the buffer cannot be allocated: then an empty file
// stays, held). Whenever f holds the file afterwards (f->held_fd >= 0), it
// is the caller's to delete with ks_file_delete; when it does not, nothing
// at the name was created by this fill or changed by it. Blocking.
//
// A `total` of 0 creates (or truncates) the file empty, for a plan whose
// passes write it from its start.
//
// `data` is the content (KESTRUM_DATA_*): the seed's generator words
// (every 4 MiB chunk new in its first 4 KiB only), zeros, or unique: the
// generator words with every 512-byte sector stamped with its offset and
// `run_id` (ks_stamp_sectors with sequence 0), so no two 4 KiB blocks of
// the file are alike.
int32_t ks_file_fill(ks_test_file* f, uint64_t total,
                     const std::atomic<int32_t>* cancel,
                     std::atomic<double>* pct, int32_t data = KESTRUM_DATA_SEED,
                     uint64_t run_id = 0);

// The access of ks_file_open's `write`: a test that mixes reads and
// writes opens the file for both.
constexpr int32_t KS_OPEN_READ = 0;
constexpr int32_t KS_OPEN_WRITE = 1;
constexpr int32_t KS_OPEN_READ_WRITE = 2;

// Opens the file that `f` holds (never a symlink, never waiting on a FIFO)
// read-write for KS_OPEN_READ_WRITE, write-only for any other nonzero
// `write`, else read-only; with `direct` nonzero
// it asks for direct I/O and falls back to ordinary I/O where the file
// system refuses it with EINVAL. With a `block_size` (the test's transfer
// size; 0 when not known), a block that is not a multiple of the file's
// direct-I/O offset alignment, or buffers (KS_BUFFER_ALIGN-aligned, side
// by side) that would miss its memory alignment, opens buffered at once
// (KS_IO_UNALIGNED): such transfers would all fail with EINVAL. The
// handle's io_mode and io_checked say what was obtained: after a direct
// open, statx (STATX_DIOALIGN) on the descriptor tells whether the file system really does direct I/O on it.
// Never creates, truncates or extends the file. The name must still name the held file, before and after the open:
// a different file there is refused (ESTALE) without being read, written
// or kept open. Returns a new handle owned by the caller, or null; then
// *os_error (when not null) holds the errno (ESTALE for a file that is not
// the one held, or no file held), or 0 when the failure was the handle's
// allocation.
ks_file* ks_file_open(const ks_test_file* f, int32_t write, int32_t direct,
                      int32_t* os_error, uint32_t block_size = 0);

// Closes the descriptor and releases the handle; null does nothing.
void ks_file_close(ks_file* f);

// Removes the file that `f` holds, but only while its name still names
// that file. Returns 0 when removed, -ENOENT when the name is gone, -ESTALE
// when the name now names another file (left alone); in these three cases
// f holds no file any more. Any other -errno is that of the check or the
// unlink, and f still holds the file.
int32_t ks_file_delete(ks_test_file* f);

// The device and inode numbers of a directory; `known` is 0 when the
// directory could not be examined (then the numbers are 0 and mean nothing).
struct ks_dir_id {
  int32_t known;
  uint64_t dev;
  uint64_t ino;
};

// Identifies the directory that `f` has open, whatever the spelling it was
// opened by (trailing slashes, "." parts, symlinks).
ks_dir_id ks_dir_identity(const ks_test_file* f);

#endif  // KESTRUM_SRC_TEST_FILE_H_
