// The report's destination: the test-file refusal, the temporary file and
// the rename on success.
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kestrum.h"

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

// `path` with every symlink in its last component followed, also one that
// points at nothing yet: the file a write through `path` would create.
Result<std::string> follow_links(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char link[PATH_MAX];
    const ssize_t n = readlink(cur.c_str(), link, sizeof link - 1);
    if (n < 0) return Error{"cannot write " + path + ": " + strerror(errno)};
    link[n] = '\0';
    cur = link[0] == '/' ? std::string(link) : parent_of(cur) + "/" + link;
  }
  return Error{"cannot write " + path + ": " + strerror(ELOOP)};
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

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

Result<Output> open_output(const std::string& path, const std::string& dir) {
  Output out;
  if (path.empty()) return out;
  out.path = path;
  Result<std::string> target = follow_links(path);
  if (!target) return target.error();
  char parent[PATH_MAX];
  if (realpath(parent_of(*target).c_str(), parent) == nullptr) {
    return Error{"cannot write " + path + ": " + strerror(errno)};
  }
  const std::string base = base_of(*target);
  if (base.empty() || base == "." || base == "..") {
    return Error{"cannot write " + path + ": " + strerror(EISDIR)};
  }
  if (Result<> r = refuse_test_file(path, parent, base, dir); !r) return r.error();
  out.target = std::string(parent) + (parent[1] == '\0' ? "" : "/") + base;

  struct stat st;
  const bool exists = stat(out.target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // /dev/null, a FIFO, a terminal: nothing to replace, written in place.
    out.file = fopen(out.target.c_str(), "w");
    if (out.file == nullptr) return Error{"cannot write " + path + ": " + strerror(errno)};
    return out;
  }
  std::string temp = std::string(parent) + "/." + base + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{"cannot write " + path + ": " + strerror(errno)};
  // The report gets the mode the target has, or a new file would get.
  (void)!fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
  out.file = fdopen(fd, "w");
  if (out.file == nullptr) {
    const int err = errno;
    close(fd);
    unlink(temp.c_str());
    return Error{"cannot write " + path + ": " + strerror(err)};
  }
  out.temp = temp;
  return out;
}

Result<> close_output(Output* out, bool keep) {
  if (out->file == stdout) return {};
  FILE* f = out->file;
  out->file = nullptr;
  if (out->temp.empty()) {
    if (fclose(f) != 0) return Error{"cannot write " + out->path + ": " + strerror(errno)};
    return {};
  }
  bool written = keep && fflush(f) == 0 && fsync(fileno(f)) == 0;
  int err = errno;
  if (fclose(f) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written && rename(out->temp.c_str(), out->target.c_str()) == 0) return {};
  if (written) err = errno;
  unlink(out->temp.c_str());
  if (!keep) return {};
  return Error{"cannot write " + out->path + ": " + strerror(err)};
}

}  // namespace kcli
