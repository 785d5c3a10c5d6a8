#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vorn {

namespace {

constexpr int kMaxLinkHops = 40;

// The file a chain of symbolic links at path ends in (path itself when it is
// no link, or when the chain cannot be followed; opening then reports why).
std::string FollowLinks(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // A link's size is its target's length; no usable target is longer
    // than PATH_MAX, and a larger claim must not size the buffer.
    if (st.st_size > PATH_MAX) return p;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
    ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return p;
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.empty()) return p;
    if (target[0] == '/') {
      p = target;
    } else {
      size_t slash = p.rfind('/');
      p = slash == std::string::npos ? target : p.substr(0, slash + 1) + target;
    }
  }
  return p;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return Error::FromErrno("write", path, errno);
  return Error();
}

// The plain, non-atomic rewrite: only for a file whose owner we cannot give
// to a new file.
Error RewriteInPlace(const std::string& target, std::string_view data,
                     const std::string& path) {
  int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Error err = WriteAll(fd, data, path);
  if (close(fd) != 0 && !err) err = Error::FromErrno("close", path, errno);
  return err;
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // best effort: the rename itself has already happened
  close(fd);
}

}  // namespace

Error ReplaceFileContent(const std::string& path, std::string_view data,
                         mode_t new_mode) {
  const std::string target = FollowLinks(path);
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  // Only a missing file may be created; a link loop, a path through a
  // non-directory or a denied search fails as opening would.
  if (!exists && errno != ENOENT) return Error::FromErrno("open", path, errno);
  if (exists) {
    // The same permission check a plain rewrite would meet. Non-blocking,
    // so that a FIFO cannot hang the check.
    int probe = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) return Error::FromErrno("open", path, errno);
    close(probe);
    if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "." + base + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  auto fail = [&](Error err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return err;
  };

  if (exists) {
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
      fail(Error());
      return RewriteInPlace(target, data, path);
    }
    if (fchmod(fd, st.st_mode & 07777) != 0) {
      return fail(Error::FromErrno("open", path, errno));
    }
  } else if ((new_mode & 07777) != 0600) {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, new_mode & 07777 & ~mask) != 0) {
      return fail(Error::FromErrno("open", path, errno));
    }
  }
  if (Error err = WriteAll(fd, data, path)) return fail(err);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(Error::FromErrno("close", path, errno));
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(Error::FromErrno("rename", path, errno));
  }
  SyncDirectory(dir);
  return Error();
}

}  // namespace vorn
