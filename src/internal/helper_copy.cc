#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/helper.h"
#include "platform/safe_file.h"

namespace vorn {

Error CopyFile(const std::string& src, const std::string& dst) {
  Result<UniqueFd> in = OpenRegularNoFollow(src);
  if (!in.ok()) return in.error();
  // Not truncated yet: the destination may turn out to be the source itself
  // (a link or a bind mount), and truncating it would destroy the source.
  // O_NOFOLLOW: a link planted in the destination directory must not send
  // the copy elsewhere.
  int fd = open(dst.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    O_NOCTTY,
                0644);
  if (fd < 0) return Error::FromErrno("open", dst, errno);
  UniqueFd out(fd);
  struct stat sst, dstat;
  if (fstat(in->get(), &sst) != 0) return Error::FromErrno("stat", src, errno);
  if (fstat(out.get(), &dstat) != 0) {
    return Error::FromErrno("stat", dst, errno);
  }
  if (sst.st_dev == dstat.st_dev && sst.st_ino == dstat.st_ino) {
    return Error("copy " + src + " to " + dst +
                 ": destination is the source file itself");
  }
  if (!S_ISREG(dstat.st_mode)) {
    return Error("open " + dst + ": not a regular file");
  }
  if (ftruncate(out.get(), 0) != 0) {
    return Error::FromErrno("truncate", dst, errno);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", src, errno);
    }
    if (n == 0) return Error();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write", dst, errno);
      }
      off += w;
    }
  }
}

}  // namespace vorn
