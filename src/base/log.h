// Structured log: one JSON object per line on a file descriptor (standard
// output for the daemon). When that descriptor is the system journal's
// stream, each line starts with its syslog priority ("<3>" and so on), which
// journald strips and files the record under. Thread-safe: any thread may log
// at any time; each record is formatted without a lock and goes out whole,
// in the order the records reached the logger's mutex, so lines from
// different threads never mix.
//
// A thread that logs many records in one round of work (the upload engine's
// turn, the timer thread firing a batch of timers, the event loop handling
// a batch of events) holds them with a LogBatch: while any batch is open,
// records from every thread are kept in one buffer and written with one call
// when a batch closes (or when the buffer reaches kLogBufferLimit). Without
// a batch each record is written at once. Flush writes what is held; the
// daemon calls it before the process ends.
#ifndef VORN_BASE_LOG_H_
#define VORN_BASE_LOG_H_

#include <time.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace vorn {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute; it only borrows its key and text for the logging call.
struct Attr {
  std::string_view key;
  std::string_view str;
  int64_t num = 0;
  bool is_int = false;
};
inline Attr Str(std::string_view key, std::string_view value) {
  return Attr{key, value, 0, false};
}
inline Attr Int(std::string_view key, int64_t value) {
  return Attr{key, {}, value, true};
}

class Logger {
 public:
  // Wall clock read for each record; tests replace it.
  using Clock = std::function<struct timespec()>;

  // With syslog_priority, every line starts with "<N>" (N: 3 ERROR, 4 WARN,
  // 6 INFO, 7 DEBUG) and is otherwise unchanged.
  explicit Logger(int fd, Clock clock = nullptr, bool syslog_priority = false);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records below INFO are dropped before the clock is read.
  void Log(Level level, std::string_view msg,
           std::initializer_list<Attr> attrs);
  // For records whose attributes are counted at run time.
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  // Batches (see LogBatch). Any thread.
  void Hold();
  void Release();
  void Flush();

  // The complete line for a record, line feed included (exposed for tests).
  static std::string Format(const struct timespec& when, Level level,
                            std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  static std::string FormatAttrs(const struct timespec& when, Level level,
                                 std::string_view msg, const Attr* attrs,
                                 size_t n, bool syslog_priority = false);
  void Write(Level level, std::string_view msg, const Attr* attrs, size_t n);

  void WriteHeldLocked() REQUIRES(write_mu_);

  const int fd_;
  const Clock clock_;
  const bool syslog_priority_;
  Mutex write_mu_;  // serialises writes of whole lines to fd_
  std::string held_ GUARDED_BY(write_mu_);  // whole lines, in order
  int holders_ GUARDED_BY(write_mu_) = 0;   // batches open
};

// Held records are written once this many bytes wait (a long batch still
// reaches the reader in pieces).
inline constexpr size_t kLogBufferLimit = 64 * 1024;

// Holds the records logged while it is open and writes them with one call
// when it closes (at the latest when it is destroyed). Opened on a null
// logger it does nothing. One thread owns it.
class LogBatch {
 public:
  LogBatch() = default;
  explicit LogBatch(Logger* l) { Open(l); }
  ~LogBatch() { Close(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void Open(Logger* l) {
    Close();
    logger_ = l;
    if (logger_ != nullptr) logger_->Hold();
  }
  void Close() {
    Logger* l = logger_;
    logger_ = nullptr;
    if (l != nullptr) l->Release();
  }
  bool is_open() const { return logger_ != nullptr; }

 private:
  Logger* logger_ = nullptr;
};

// Whether fd is the stream journald gave this process: journal_stream (the
// JOURNAL_STREAM variable, "<st_dev>:<st_ino>" in decimal, or null) names
// the device and inode fstat(fd) reports. A child that inherited the
// variable with another stdout gets false.
bool IsJournalStream(int fd, const char* journal_stream);

// A time written the way records write theirs: RFC 3339 in local time, with
// the nanoseconds trimmed of trailing zeros and the offset (or Z).
std::string LogTimeText(const struct timespec& when);

// The daemon's process-wide logger. Set once by RunDaemon (or by a test)
// before any thread logs; never replaced afterwards.
extern Logger* logger;

}  // namespace vorn

#endif  // VORN_BASE_LOG_H_
