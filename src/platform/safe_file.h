// Opening files that sit in directories other users may write to.
//
// The daemon runs as root while the watched directories are usually writable
// by ordinary users. A symbolic link in the last path component is therefore
// never followed (O_NOFOLLOW), and only regular files are read, so that no one
// can have /etc/shadow uploaded or copied, and a FIFO cannot block a reader.
// Any thread.
#ifndef VORN_PLATFORM_SAFE_FILE_H_
#define VORN_PLATFORM_SAFE_FILE_H_

#include <sys/types.h>
#include <time.h>

#include <string>

#include "platform/error.h"

namespace vorn {

// Sizes of 2 GiB and more, 64-bit inode numbers and times past January 2038
// reach a 32-bit build only with the large-file and 64-bit-time definitions
// that the build sets for every target.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8 && sizeof(time_t) == 8,
              "build with _FILE_OFFSET_BITS=64 and _TIME_BITS=64");

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading without following a final symbolic link.
// Errors: "open <path>: <reason>" ("too many levels of symbolic links" for a
// link, "not a regular file" for a FIFO or device, "is a directory").
Result<UniqueFd> OpenRegularNoFollow(const std::string& path);

// The whole content of such a file.
Result<std::string> ReadRegularFile(const std::string& path);

// Appends everything readable from fd to out; "read <path>: ..." on error,
// "read <path>: file too large" for a file larger than a string can hold
// (on a 32-bit build, one of about 1 GiB or more).
Error ReadAll(int fd, const std::string& path, std::string* out);

}  // namespace vorn

#endif  // VORN_PLATFORM_SAFE_FILE_H_
