// The report's destination: what is at FILE is examined without opening it
// (O_PATH, fstatat) before the run; the test-file refusal, the sticky
// directory rule for symlinks, the kinds of file refused; then the
// temporary beside FILE, the rename, or the write through a link, at the
// end.
#include "run/output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "kestrum.h"
#include "run/storage.h"

namespace kcli {

namespace {

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error cannot_write(const std::string& path, int err) {
  return Error{"cannot write " + path + ": " + strerror(err)};
}

std::string user_name(uid_t uid) {
  const std::string name = user_name_of(uid);
  return name.empty() ? "uid " + std::to_string(uid) : "user " + name;
}

// The rule the kernel applies with fs.protected_symlinks, applied whatever
// that setting is: in a sticky world-writable directory, a symlink is
// followed only when it belongs to the caller or to the directory's owner.
// Otherwise anyone could aim the caller's report at any file or device.
Result<> check_link_owner(const std::string& given, const std::string& link_dir,
                          const struct stat& link) {
  struct stat d;
  if (stat(link_dir.c_str(), &d) != 0) return cannot_write(given, errno);
  const bool sticky_shared = (d.st_mode & S_ISVTX) != 0 && (d.st_mode & S_IWOTH) != 0;
  if (!sticky_shared || link.st_uid == geteuid() || link.st_uid == d.st_uid) return {};
  return Error{"refusing to follow " + given + ": a symlink of " + user_name(link.st_uid) +
               " in the shared sticky directory " + link_dir +
               ", which belongs neither to you nor to the directory's owner"};
}

// Where a write through `path` would land, every symlink of its last
// component followed (also one that points at nothing yet), each link
// checked against the sticky directory rule and recorded by identity. The
// result serves the checks only; writes go through the kernel's own walk.
Result<std::string> follow_links(const std::string& path,
                                 std::vector<std::pair<dev_t, ino_t>>* links) {
  std::string cur = path;
  links->clear();
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    if (Result<> r = check_link_owner(path, parent_of(cur), st); !r) return r.error();
    links->emplace_back(st.st_dev, st.st_ino);
    char link[PATH_MAX];
    const ssize_t n = readlink(cur.c_str(), link, sizeof link - 1);
    if (n < 0) return cannot_write(path, errno);
    link[n] = '\0';
    cur = link[0] == '/' ? std::string(link) : parent_of(cur) + "/" + link;
  }
  return cannot_write(path, ELOOP);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The target, by its canonical directory and name, must not be the test
// file: neither its name in `dir` nor the file the test file is now.
Result<> refuse_test_file(const std::string& given, const std::string& parent,
                          const std::string& base, const std::string& dir) {
  const std::string test_file = dir + (dir == "/" ? "" : "/") + KESTRUM_TEST_FILE_NAME;
  const Error refused{"the report " + given + " would overwrite the test file " + test_file};
  struct stat p, d;
  if (base == KESTRUM_TEST_FILE_NAME && stat(parent.c_str(), &p) == 0 &&
      stat(dir.c_str(), &d) == 0 && same_file(p, d)) {
    return refused;
  }
  struct stat t, f;
  if (stat((parent + "/" + base).c_str(), &t) == 0 && lstat(test_file.c_str(), &f) == 0 &&
      same_file(t, f)) {
    return refused;
  }
  return {};
}

// The kinds of file a report is never written into: a write would reach a
// device's blocks, hang on a FIFO without a reader, or fail on a socket.
Result<> refuse_kind(const std::string& given, const struct stat& st) {
  const char* kind = S_ISBLK(st.st_mode)    ? "a block device"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                                            : nullptr;
  if (kind == nullptr) return {};
  return Error{"refusing to write the report into " + given + ": it is " + kind +
               " (a report goes to a regular file, a character device such as "
               "/dev/null, or standard output with -o -)"};
}

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The mode of a report that replaces `old`: the old mode where the caller
// owns it, never a set-id or sticky bit and never wider than a new file's.
mode_t replacing_mode(const struct stat& old) {
  if (old.st_uid != geteuid()) return new_file_mode();
  return old.st_mode & new_file_mode();
}

std::string random_suffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy call: O_EXCL still makes the name ours, only retries rise.
    static uint64_t counter = 0;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    bits = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^ ++counter;
  }
  std::string out;
  for (int i = 0; i < 6; ++i, bits /= (sizeof kChars - 1)) out += kChars[bits % (sizeof kChars - 1)];
  return out;
}

// Creates the temporary beside FILE: O_EXCL and O_NOFOLLOW, so that the
// name is surely a new file of ours, never something planted there.
Result<int> create_temporary(int dir_fd, const std::string& base, mode_t mode,
                             std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = temporary_name(base, random_suffix());
    const int fd = openat(dir_fd, name->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Set outright: the umask was already applied to `mode`.
      (void)!fchmod(fd, mode);
      return fd;
    }
    if (errno != EEXIST) return Error{strerror(errno)};
  }
  return Error{strerror(EEXIST)};
}

// A character device opened for writing in place: O_NONBLOCK, so that a
// FIFO swapped in since the look can never hang the open, then checked to
// be the device that was looked at, then made blocking for the writes.
Result<FILE*> open_in_place(const std::string& given, const struct stat& seen) {
  const int fd = open(given.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot_write(given, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !same_file(st, seen) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return Error{"refusing to write the report into " + given +
                 ": it changed while it was being opened"};
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    return cannot_write(given, err);
  }
  return f;
}

void release(Output* out) {
  if (out->dir_fd >= 0) close(out->dir_fd);
  out->dir_fd = -1;
}

// Copies the finished report from `from` (rewound) into the regular file
// that the link names now, which must be the one it named at the start.
Result<> write_through_link(Output* out, FILE* from) {
  std::vector<std::pair<dev_t, ino_t>> links;
  Result<std::string> target = follow_links(out->path, &links);
  if (!target) return target.error();
  if (links != out->links) {
    return Error{"refusing to write " + out->path + ": its symlinks changed during the run"};
  }
  const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC |
                    (out->link_target_existed ? 0 : O_CREAT);
  const int fd = openat(out->dir_fd, out->name.c_str(), flags, out->new_mode);
  if (fd < 0) return cannot_write(out->path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (out->link_target_existed && (st.st_dev != out->target_dev || st.st_ino != out->target_ino))) {
    close(fd);
    return Error{"refusing to write " + out->path + ": the file it names changed during the run"};
  }
  int err = 0;
  if (ftruncate(fd, 0) != 0) err = errno;
  char buf[65536];
  rewind(from);
  while (err == 0) {
    const size_t n = fread(buf, 1, sizeof buf, from);
    if (n == 0) {
      if (ferror(from)) err = EIO;
      break;
    }
    for (size_t done = 0; done < n && err == 0;) {
      const ssize_t w = write(fd, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += static_cast<size_t>(w);
    }
  }
  if (err == 0 && fsync(fd) != 0 && errno != EINVAL) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return cannot_write(out->path, err);
  return {};
}

}  // namespace

std::string temporary_name(const std::string& base, const std::string& suffix) {
  const size_t room = NAME_MAX - 2 - suffix.size();
  size_t keep = base.size() < room ? base.size() : room;
  // Never cut inside a multi-byte character: the name stays valid UTF-8.
  while (keep > 0 && keep < base.size() &&
         (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + base.substr(0, keep) + "." + suffix;
}

bool output_deferred(const Output& out) { return !out.temp.empty() || out.through_link; }

Result<> write_output(Output* out, const std::string& text, bool keep, const char* what) {
  const bool written = text.empty() || (fwrite(text.data(), 1, text.size(), out->file) == text.size() &&
                                        fflush(out->file) == 0);
  if (!written) {
    const int err = errno;
    (void)close_output(out, false);  // the part written is not kept
    return Error{std::string("cannot write ") + what + ": " + strerror(err), err};
  }
  return close_output(out, keep);
}

Result<Output> open_output(const std::string& path, const std::string& dir) {
  Output out;
  if (path.empty() || path == "-") return out;
  out.path = path;
  const std::string base = base_of(path);
  if (base.empty() || base == "." || base == "..") return cannot_write(path, EISDIR);

  // Every check below reads what is there; nothing is opened but the
  // directory, as a path only.
  Result<std::string> target = follow_links(path, &out.links);
  if (!target) return target.error();
  char parent[PATH_MAX];
  if (realpath(parent_of(*target).c_str(), parent) == nullptr) return cannot_write(path, errno);
  if (Result<> r = refuse_test_file(path, parent, base_of(*target), dir); !r) return r.error();

  out.dir_fd = open(parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd < 0) return cannot_write(path, errno);
  out.name = base;
  struct stat at;
  const bool exists = fstatat(out.dir_fd, base.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
    const int err = errno;
    release(&out);
    return cannot_write(path, err);
  }
  // What the name leads to, through its links (the kernel's walk).
  struct stat st = at;
  bool leads_somewhere = exists;
  if (exists && S_ISLNK(at.st_mode)) {
    leads_somewhere = fstatat(out.dir_fd, base.c_str(), &st, 0) == 0;
    if (!leads_somewhere && errno != ENOENT) {
      const int err = errno;
      release(&out);
      return cannot_write(path, err);
    }
  }
  if (leads_somewhere) {
    if (Result<> r = refuse_kind(path, st); !r) {
      release(&out);
      return r.error();
    }
  }
  if (leads_somewhere && S_ISCHR(st.st_mode)) {
    // /dev/null, a terminal: nothing to replace, written in place.
    release(&out);
    Result<FILE*> f = open_in_place(path, st);
    if (!f) return f.error();
    out.file = *f;
    return out;
  }
  if (leads_somewhere && !S_ISREG(st.st_mode)) {
    release(&out);
    return Error{"refusing to write the report into " + path + ": it is not a regular file"};
  }
  const mode_t mode = leads_somewhere ? replacing_mode(st) : new_file_mode();

  if (exists && S_ISLNK(at.st_mode)) {
    // The link stays; the file it names gets the report at the end. Until
    // then the report is kept in an unnamed file.
    out.through_link = true;
    out.link_target_existed = leads_somewhere;
    out.target_dev = st.st_dev;
    out.target_ino = st.st_ino;
    out.new_mode = mode;
    out.file = tmpfile();
    if (out.file == nullptr) {
      const int err = errno;
      release(&out);
      return cannot_write(path, err);
    }
    return out;
  }
  out.links.clear();
  Result<int> fd = create_temporary(out.dir_fd, base, mode, &out.temp);
  if (!fd) {
    release(&out);
    return Error{"cannot write " + path + ": " + fd.error().text};
  }
  out.file = fdopen(*fd, "w");
  if (out.file == nullptr) {
    const int err = errno;
    close(*fd);
    unlinkat(out.dir_fd, out.temp.c_str(), 0);
    release(&out);
    return cannot_write(path, err);
  }
  return out;
}

Result<> close_output(Output* out, bool keep) {
  if (out->file == stdout) return {};
  FILE* f = out->file;
  out->file = nullptr;
  if (out->through_link) {
    Result<> r;
    if (keep && (fflush(f) != 0 || ferror(f) != 0)) {
      r = cannot_write(out->path, errno != 0 ? errno : EIO);
    } else if (keep) {
      r = write_through_link(out, f);
    }
    fclose(f);
    release(out);
    return r;
  }
  if (out->temp.empty()) {
    if (fclose(f) != 0) return cannot_write(out->path, errno);
    return {};
  }
  bool written = keep && fflush(f) == 0 && fsync(fileno(f)) == 0;
  int err = errno;
  if (fclose(f) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written && renameat(out->dir_fd, out->temp.c_str(), out->dir_fd, out->name.c_str()) == 0) {
    release(out);
    return {};
  }
  if (written) err = errno;
  unlinkat(out->dir_fd, out->temp.c_str(), 0);
  release(out);
  if (!keep) return {};
  return cannot_write(out->path, err);
}

}  // namespace kcli
