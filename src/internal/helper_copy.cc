#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/helper.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/safe_file.h"

namespace vorn {

namespace {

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

// A fresh file beside dst, named ".<name>.tmp-<hex>".
Result<UniqueFd> CreateTemporary(const std::string& dst, std::string* temp) {
  for (int tries = 0; tries < 8; tries++) {
    unsigned char raw[6];
    if (Error err = RandomBytes(raw, sizeof raw)) return err;
    std::string suffix;
    for (unsigned char c : raw) {
      suffix.push_back("0123456789abcdef"[c >> 4]);
      suffix.push_back("0123456789abcdef"[c & 15]);
    }
    *temp = JoinPath(DirName(dst), "." + BaseName(dst) + ".tmp-" + suffix);
    int fd = open(temp->c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC |
                      O_NOCTTY,
                  0644);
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
      if (Error err = CopyRange(in, out, pos, size, src, dst, buf.get())) {
        return err;
      }
      break;
    }
    if (data < 0) return Error::FromErrno("read", src, errno);
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return Error::FromErrno("read", src, errno);
    int64_t end = std::min<int64_t>(static_cast<int64_t>(hole), size);
    if (Error err = CopyRange(in, out, static_cast<int64_t>(data), end, src,
                              dst, buf.get())) {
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

}  // namespace

Error CopyFile(const std::string& src, const std::string& dst) {
  Result<UniqueFd> in = OpenRegularNoFollow(src);
  if (!in.ok()) return in.error();
  struct stat sst;
  if (fstat(in->get(), &sst) != 0) return Error::FromErrno("stat", src, errno);
  if (Error err = CheckDestination(src, sst, dst)) return err;
  std::string temp;
  Result<UniqueFd> out = CreateTemporary(dst, &temp);
  if (!out.ok()) return out.error();
  Error err = CopyData(in->get(), out->get(), static_cast<int64_t>(sst.st_size),
                       src, dst);
  if (!err && close(out->release()) != 0) {
    err = Error::FromErrno("write", dst, errno);
  }
  if (!err && rename(temp.c_str(), dst.c_str()) != 0) {
    err = Error::FromErrno("rename", dst, errno);
  }
  if (err) {
    unlink(temp.c_str());
    return err;
  }
  // The new name is durable once its directory is.
  int dir = open(DirName(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Error();
}

}  // namespace vorn
