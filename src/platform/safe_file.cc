#include "platform/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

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

Result<UniqueFd> OpenRegularNoFollow(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO cannot hang; cleared again below.
  int fd = open(path.c_str(),
                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  UniqueFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::FromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

Error ReadAll(int fd, const std::string& path, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // A 32-bit size_t would silently cut a size of 4 GiB or more short.
    constexpr size_t kTrailer = 1024;
    size_t room = out->max_size() - out->size();
    if (room < kTrailer || static_cast<uint64_t>(st.st_size) > room - kTrailer) {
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
  if (Error err = ReadAll(fd->get(), path, &data)) return err;
  return data;
}

}  // namespace vorn
