#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/path.h"
#include "base/random.h"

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
    std::vector<char> buf(
        static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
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

// The plain, non-atomic rewrite: only for a file whose owner we cannot give
// to a new file.
Error RewriteInPlace(const std::string& target, std::string_view data,
                     const std::string& path) {
  int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Error err = WriteAll(fd, data, path);
  if (err.ok() && fsync(fd) != 0) err = Error::FromErrno("write", path, errno);
  if (close(fd) != 0 && err.ok()) err = Error::FromErrno("close", path, errno);
  return err;
}

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  fsync(fd.get());  // best effort: the rename itself has already happened
}

constexpr size_t kCopyBuffer = 64 * 1024;

// Refuses a destination that is a link, not a regular file, or the source
// itself (through a link or bind mount higher up, or a hard link): renaming
// over the source would lose it.
Error CheckDestination(const std::string& src, const struct stat& sst,
                       const std::string& dst) {
  struct stat dstat;
  if (lstat(dst.c_str(), &dstat) != 0) {
    if (errno == ENOENT) return Error();
    return Error::FromErrno("open", dst, errno);
  }
  if (S_ISLNK(dstat.st_mode)) return Error::FromErrno("open", dst, ELOOP);
  if (sst.st_dev == dstat.st_dev && sst.st_ino == dstat.st_ino) {
    return Error("copy " + src + " to " + dst +
                 ": destination is the source file itself");
  }
  if (!S_ISREG(dstat.st_mode)) {
    return Error("open " + dst + ": not a regular file");
  }
  return Error();
}

// A fresh file beside dst, named ".<name>.tmp-<hex>", with mode (less the
// umask) from the start: the copy is never readable by more than that, not
// even while it is written.
Result<UniqueFd> CreateTemporary(const std::string& dst, mode_t mode,
                                 std::string* temp) {
  for (int tries = 0; tries < 8; tries++) {
    Result<std::string> suffix = RandomHex(6);
    if (!suffix.ok()) return suffix.error();
    *temp = JoinPath(DirName(dst), "." + BaseName(dst) + ".tmp-" + *suffix);
    int fd = open(
        temp->c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) return Error::FromErrno("open", dst, errno);
  }
  return Error::FromErrno("open", dst, EEXIST);
}

// Copies [from, to) of in to the same offsets of out.
Error CopyRange(int in, int out, int64_t from, int64_t to,
                const std::string& src, const std::string& dst, char* buf) {
  while (from < to) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(kCopyBuffer), to - from));
    ssize_t n = pread(in, buf, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", src, errno);
    if (n == 0) return Error();  // shrank meanwhile: the copy ends here
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(out, buf + done, static_cast<size_t>(n - done),
                         static_cast<off_t>(from + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Error::FromErrno("write", dst, errno);
      done += w;
    }
    from += n;
  }
  return Error();
}

// The data of in up to size, hole by hole: SEEK_DATA skips what was never
// written, and the final ftruncate gives the copy its length (and its
// trailing hole).
Error CopyData(int in, int out, int64_t size, const std::string& src,
               const std::string& dst) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t pos = 0;
  while (pos < size) {
    off_t data = lseek(in, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0 && errno == EINVAL) {      // no hole support: all data
      if (Error err = CopyRange(in, out, pos, size, src, dst, buf.get());
          !err.ok()) {
        return err;
      }
      break;
    }
    if (data < 0) return Error::FromErrno("read", src, errno);
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return Error::FromErrno("read", src, errno);
    int64_t end = std::min<int64_t>(static_cast<int64_t>(hole), size);
    if (Error err = CopyRange(in, out, static_cast<int64_t>(data), end, src,
                              dst, buf.get());
        !err.ok()) {
      return err;
    }
    pos = end;
  }
  if (ftruncate(out, static_cast<off_t>(size)) != 0) {
    return Error::FromErrno("write", dst, errno);
  }
  if (fsync(out) != 0) return Error::FromErrno("write", dst, errno);
  return Error();
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

Result<UniqueFd> OpenRegular(const std::string& path, bool follow_links,
                             struct stat* out) {
  // O_NONBLOCK so that opening a FIFO cannot hang. Only regular files are
  // kept, and for them the flag changes nothing, so it stays.
  int fd = open(path.c_str(), O_RDONLY | (follow_links ? 0 : O_NOFOLLOW) |
                                  O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  UniqueFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::FromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return Error("open " + path + ": not a regular file");
  if (out != nullptr) *out = st;
  return owned;
}

std::string NotRegularKind(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return "";
    case S_IFDIR:
      return "directory";
    case S_IFIFO:
      return "FIFO";
    case S_IFLNK:
      return "symbolic link";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "special file";
  }
}

Error ReadAll(int fd, const std::string& path, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // A 32-bit size_t would silently cut a size of 4 GiB or more short.
    constexpr size_t kTrailer = 1024;
    size_t room = out->max_size() - out->size();
    if (room < kTrailer ||
        static_cast<uint64_t>(st.st_size) > room - kTrailer) {
      return Error::FromErrno("read", path, EFBIG);
    }
    // Room for the file and a short trailer, so that a body built around
    // the file is allocated once.
    out->reserve(out->size() + static_cast<size_t>(st.st_size) + kTrailer);
    // A large buffer is touched page by page as it fills; huge pages cut
    // the number of page faults by 512 (it halves the time for a 200 MiB
    // PDF). Only whole 2 MiB pages inside the buffer are marked.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (out->capacity() >= 4 * kHuge) {
      auto begin = reinterpret_cast<uintptr_t>(out->data()) + out->size();
      uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
      uintptr_t last =
          (reinterpret_cast<uintptr_t>(out->data()) + out->capacity()) &
          ~(kHuge - 1);
      if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
      }
    }
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (n == 0) return Error();
    out->append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadRegularFile(const std::string& path) {
  Result<UniqueFd> fd = OpenRegularNoFollow(path);
  if (!fd.ok()) return fd.error();
  std::string data;
  if (Error err = ReadAll(fd->get(), path, &data); !err.ok()) return err;
  return data;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", path, errno);
    // A write that takes nothing would be retried for ever.
    if (n == 0) return Error::FromErrno("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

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
    int probe =
        open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) return Error::FromErrno("open", path, errno);
    close(probe);
    if (!S_ISREG(st.st_mode))
      return Error("open " + path + ": not a regular file");
  }

  size_t slash = target.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base =
      slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "." + base + ".tmp-XXXXXX";
  UniqueFd owned(mkostemp(tmp.data(), O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) return Error::FromErrno("open", path, errno);
  auto discard = [&] {
    owned = UniqueFd();
    unlink(tmp.c_str());
  };
  auto fail = [&](Error err) {
    discard();
    return err;
  };

  if (exists) {
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
      discard();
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
  if (Error err = WriteAll(fd, data, path); !err.ok()) return fail(err);
  if (fsync(fd) != 0) return fail(Error::FromErrno("write", path, errno));
  if (close(owned.release()) != 0)
    return fail(Error::FromErrno("close", path, errno));
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(Error::FromErrno("rename", path, errno));
  }
  SyncDirectory(dir);
  return Error();
}

Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat sst;
  Result<UniqueFd> in = OpenRegularNoFollow(src, &sst);
  if (!in.ok()) return in.error();
  if (Error err = CheckDestination(src, sst, dst); !err.ok()) return err;
  std::string temp;
  Result<UniqueFd> out = CreateTemporary(dst, sst.st_mode & 0644, &temp);
  if (!out.ok()) return out.error();
  Error err = CopyData(in->get(), out->get(), static_cast<int64_t>(sst.st_size),
                       src, dst);
  if (err.ok() && close(out->release()) != 0) {
    err = Error::FromErrno("write", dst, errno);
  }
  if (err.ok() && rename(temp.c_str(), dst.c_str()) != 0) {
    err = Error::FromErrno("rename", dst, errno);
  }
  if (!err.ok()) {
    unlink(temp.c_str());
    return err;
  }
  // The new name is durable once its directory is.
  SyncDirectory(DirName(dst));
  return Error();
}

bool SameContent(int a, int b) {
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || sa.st_size != sb.st_size) {
    return false;
  }
  std::unique_ptr<char[]> ba(new char[kCopyBuffer]);
  std::unique_ptr<char[]> bb(new char[kCopyBuffer]);
  for (off_t off = 0;;) {
    ssize_t na = pread(a, ba.get(), kCopyBuffer, off);
    ssize_t nb = pread(b, bb.get(), kCopyBuffer, off);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0) return false;
    off += na;
  }
}

Error CopyFileToFreeName(const std::string& src,
                         const std::function<std::string(int)>& name, int count,
                         std::string* dst, bool* kept) {
  *kept = false;
  struct stat sst;
  Result<UniqueFd> in = OpenRegularNoFollow(src, &sst);
  if (!in.ok()) return in.error();
  const std::string first = name(0);
  std::string temp;
  Result<UniqueFd> out = CreateTemporary(first, sst.st_mode & 0644, &temp);
  if (!out.ok()) return out.error();
  Error err = CopyData(in->get(), out->get(), static_cast<int64_t>(sst.st_size),
                       src, first);
  if (err.ok() && close(out->release()) != 0) {
    err = Error::FromErrno("write", first, errno);
  }
  // The copy as written is what a file under a taken name is compared with.
  UniqueFd copy(!err.ok() ? -1 : open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (err.ok() && copy.get() < 0) err = Error::FromErrno("open", first, errno);
  for (int i = 0; i < count && err.ok(); ++i) {
    std::string candidate = name(i);
    // Never over a file that is there: renameat2 refuses at once where the
    // file system knows the flag, link where it does not.
    int e = 0;
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, candidate.c_str(),
                  RENAME_NOREPLACE) != 0) {
      e = errno;
      if (e == EINVAL || e == ENOSYS) {
        e = link(temp.c_str(), candidate.c_str()) == 0 ? 0 : errno;
        if (e == 0) unlink(temp.c_str());
      }
    }
    if (e == 0) {
      *dst = candidate;
      SyncDirectory(DirName(candidate));
      return Error();
    }
    if (e != EEXIST) {
      err = Error::FromErrno("rename", candidate, e);
      break;
    }
    Result<UniqueFd> there = OpenRegularNoFollow(candidate);
    if (there.ok() && SameContent(copy.get(), there->get())) {
      *dst = candidate;
      *kept = true;
      break;
    }
  }
  unlink(temp.c_str());
  if (!err.ok() || *kept) return err;
  return Error("copy " + src + ": " + std::to_string(count) +
               " other files hold the names from " + first + " on");
}

Error EnsureDir(const std::string& path) {
  if (IsDir(path)) return Error();
  if (Exists(path)) return Error::FromErrno("mkdir", path, ENOTDIR);
  // Create the parent first, then this level, the way `mkdir -p` does.
  size_t end = path.size();
  if (end == 0) return Error::FromErrno("mkdir", path, ENOENT);
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (Error err = EnsureDir(path.substr(0, parent_end)); !err.ok())
      return err;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (IsDir(path)) return Error();
    return Error::FromErrno("mkdir", path, err);
  }
  return Error();
}

}  // namespace vorn
