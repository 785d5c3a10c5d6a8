#include "config/line_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace vorn {

bool LineReader::ReadLine(std::string* line) {
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_ + start_;
      const void* nl = memchr(begin, '\n', end_ - start_);
      size_t take =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1
             : end_ - start_;
      line->append(begin, take);
      start_ += take;
      if (nl) return true;
    }
    if (done_) return false;
    start_ = end_ = 0;
    ssize_t n = read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done_ = true;
      return false;
    }
    end_ = static_cast<size_t>(n);
  }
}

void LineReader::Reset(int fd) {
  fd_ = fd;
  start_ = end_ = 0;
  done_ = false;
}

}  // namespace vorn
