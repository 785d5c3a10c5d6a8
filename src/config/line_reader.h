// Buffered reading of text lines from a descriptor. One thread at a time.
#ifndef VORN_CONFIG_LINE_READER_H_
#define VORN_CONFIG_LINE_READER_H_

#include <cstddef>
#include <string>

namespace vorn {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Reads fd, which it does not own.
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Appends the next line, its line feed included, to *line and returns
  // true. At the end of input or on a read error it appends what came
  // before it (possibly nothing) and returns false, and so does every later
  // call, without reading again. Lines may be of any length; bytes after
  // the line stay buffered for the next call.
  bool ReadLine(std::string* line);

  // Starts over on another descriptor with an empty buffer (tests).
  void Reset(int fd);

 private:
  int fd_;
  char buf_[kBufferSize];
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  bool done_ = false;
};

}  // namespace vorn

#endif  // VORN_CONFIG_LINE_READER_H_
