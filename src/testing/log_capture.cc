/*
 * Sends the global logger's records to a file in memory while the object lives, and reads them
 * back as text, shortened lines or parsed JSON. The readers all start from the text All returns,
 * so they see complete lines only.
 */
#include "testing/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorn::testing {

LogCapture::LogCapture()
    : fd_(memfd_create("vorn-log", MFD_CLOEXEC)),
      log_(std::make_unique<Logger>(fd_)),
      previous_(logger) {
  logger = log_.get();
}

LogCapture::~LogCapture() {
  // Restored before the descriptor closes, so that new records already go elsewhere by then.
  logger = previous_;
  close(fd_);
}

std::string LogCapture::All() const {
  std::string out;
  char buf[65536];
  ssize_t n;
  // Reading at explicit offsets leaves the descriptor's own position unchanged.
  for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
    out.append(buf, static_cast<size_t>(n));
  }
  // A record still being written by another thread is not one yet.
  return out.substr(0, out.rfind('\n') + 1);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::string all = All();
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = all.substr(start, nl - start);
    // Drops the fields ahead of level: {"time":1,"level":2} becomes {"level":2}.
    size_t level = line.find(",\"level\":");
    lines.push_back("{" + line.substr(level + 1));
  }
  return lines;
}

int LogCapture::Count(const std::string& needle) const {
  int n = 0;
  for (const std::string& r : Lines()) n += r.find(needle) != std::string::npos;
  return n;
}

std::vector<LogCapture::Json> LogCapture::Records() const {
  std::vector<Json> out;
  std::string all = All();
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    out.push_back(Json::parse(all.substr(start, nl - start)));
  }
  return out;
}

std::vector<LogCapture::Json> LogCapture::With(const std::string& msg) const {
  std::vector<Json> out;
  for (auto& r : Records()) {
    if (r["msg"] == msg) out.push_back(r);
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r["msg"]);
  return out;
}

}  // namespace vorn::testing
