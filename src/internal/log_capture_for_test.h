// For tests: installs a Logger that writes into an in-memory file as the
// process-wide `logger`, and reads the records back. Header-only, test code.
#ifndef VORN_INTERNAL_LOG_CAPTURE_FOR_TEST_H_
#define VORN_INTERNAL_LOG_CAPTURE_FOR_TEST_H_

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace vorn {

class LogCapture {
 public:
  LogCapture()
      : fd_(memfd_create("vorn-log", MFD_CLOEXEC)),
        log_(std::make_unique<Logger>(fd_)),
        previous_(logger) {
    logger = log_.get();
  }
  ~LogCapture() {
    logger = previous_;
    close(fd_);
  }

  std::string All() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
      out.append(buf, n);
    }
    return out;
  }

  // Each record with its time removed: {"level":...,"msg":...,...}.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    std::string all = All();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      size_t level = line.find(",\"level\":");
      records.push_back("{" + line.substr(level + 1));
    }
    return records;
  }

  // Number of records whose text (time removed) contains needle.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const std::string& r : Records()) n += r.find(needle) != std::string::npos;
    return n;
  }

 private:
  int fd_;
  std::unique_ptr<Logger> log_;
  Logger* previous_;
};

// Polls pred every few milliseconds until it holds or timeout passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorn

#endif  // VORN_INTERNAL_LOG_CAPTURE_FOR_TEST_H_
