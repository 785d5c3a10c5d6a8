// Test helper (header-only, linked into vorn_tests only): a Logger writing
// into an in-memory file, installed as the process-wide `logger` for the life
// of the object, and the records read back as text or as parsed JSON. Create
// and destroy it on the test's thread while no other thread logs; reading
// the records is safe while other threads log.
#ifndef VORN_TESTING_LOG_CAPTURE_H_
#define VORN_TESTING_LOG_CAPTURE_H_

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/log.h"

namespace vorn::testing {

class LogCapture {
 public:
  using Json = nlohmann::ordered_json;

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
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every complete line written so far, line feeds included.
  std::string All() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
      out.append(buf, static_cast<size_t>(n));
    }
    // A record still being written by another thread is not one yet.
    return out.substr(0, out.rfind('\n') + 1);
  }

  // Each record's text with its time removed: {"level":...,"msg":...,...}.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string all = All();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      size_t level = line.find(",\"level\":");
      lines.push_back("{" + line.substr(level + 1));
    }
    return lines;
  }

  // Number of records whose text (time removed) contains needle.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const std::string& r : Lines())
      n += r.find(needle) != std::string::npos;
    return n;
  }

  // Each record parsed, its members in the order written.
  std::vector<Json> Records() const {
    std::vector<Json> out;
    std::string all = All();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      out.push_back(Json::parse(all.substr(start, nl - start)));
    }
    return out;
  }

  // The parsed records with this message.
  std::vector<Json> With(const std::string& msg) const {
    std::vector<Json> out;
    for (auto& r : Records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& r : Records()) out.push_back(r["msg"]);
    return out;
  }

 private:
  int fd_;
  std::unique_ptr<Logger> log_;
  Logger* previous_;
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_LOG_CAPTURE_H_
