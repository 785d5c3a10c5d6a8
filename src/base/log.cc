#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/json.h"

namespace vorn {

Logger* logger = nullptr;

namespace {

struct timespec RealTime() {
  struct timespec ts;
  // A clock that cannot be read must not print whatever was on the stack;
  // the epoch keeps the record well formed and is plainly wrong to a reader.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return timespec{0, 0};
  return ts;
}

constexpr JsonStringStyle kLogStyle = JsonStringStyle::kLogRecord;

const char* LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// The syslog priority journald reads from the start of a line.
const char* PriorityPrefix(Level level) {
  switch (level) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}

// One unsigned decimal number filling [p, end), nothing else.
bool ParseDecimal(const char* p, const char* end, unsigned long long* out) {
  if (p == end) return false;
  auto [ptr, ec] = std::from_chars(p, end, *out);
  return ec == std::errc() && ptr == end;
}

// RFC 3339 in local time with the nanoseconds trimmed of trailing zeros.
void AppendTime(std::string& out, struct timespec when) {
  struct tm tm;
  // Only a time whose year does not fit the broken-down form fails here;
  // such a time is written as the epoch, like an unreadable clock.
  if (localtime_r(&when.tv_sec, &tm) == nullptr) {
    when = timespec{0, 0};
    gmtime_r(&when.tv_sec, &tm);
  }
  if (when.tv_nsec < 0 || when.tv_nsec >= 1000000000) when.tv_nsec = 0;
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
  out.append(buf, n);
  if (when.tv_nsec != 0) {
    n = snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(when.tv_nsec));
    while (buf[n - 1] == '0') --n;
    out.append(buf, n);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600,
                 (off % 3600) / 60);
    out.append(buf, n);
  }
}

}  // namespace

Logger::Logger(int fd, Clock clock, bool syslog_priority)
    : fd_(fd),
      clock_(clock ? std::move(clock) : Clock(RealTime)),
      syslog_priority_(syslog_priority) {}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const char* end = journal_stream + strlen(journal_stream);
  const char* colon = strchr(journal_stream, ':');
  unsigned long long dev, ino;
  if (colon == nullptr || !ParseDecimal(journal_stream, colon, &dev) ||
      !ParseDecimal(colon + 1, end, &ino)) {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string Logger::Format(const struct timespec& when, Level level,
                           std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  return FormatAttrs(when, level, msg, attrs.begin(), attrs.size());
}

std::string Logger::FormatAttrs(const struct timespec& when, Level level,
                                std::string_view msg, const Attr* attrs,
                                size_t n, bool syslog_priority) {
  std::string line;
  line.reserve(128 + msg.size());
  if (syslog_priority) line += PriorityPrefix(level);
  line += "{\"time\":\"";
  AppendTime(line, when);
  line += "\",\"level\":\"";
  line += LevelText(level);
  line += "\",\"msg\":";
  AppendJsonString(&line, msg, kLogStyle);
  for (const Attr* a = attrs; a != attrs + n; ++a) {
    line += ',';
    AppendJsonString(&line, a->key, kLogStyle);
    line += ':';
    if (a->is_int) {
      line += std::to_string(a->num);
    } else {
      AppendJsonString(&line, a->str, kLogStyle);
    }
  }
  line += "}\n";
  return line;
}

void Logger::Log(Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) {
  Write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg,
                 const std::vector<Attr>& attrs) {
  Write(level, msg, attrs.data(), attrs.size());
}

void Logger::Write(Level level, std::string_view msg, const Attr* attrs,
                   size_t n) {
  if (static_cast<int>(level) < static_cast<int>(Level::kInfo)) return;
  std::string line =
      FormatAttrs(clock_(), level, msg, attrs, n, syslog_priority_);
  MutexLock lock(write_mu_);
  if (holders_ > 0) {
    held_ += line;
    if (held_.size() >= kLogBufferLimit) WriteHeldLocked();
    return;
  }
  // On failure the record is lost; the caller carries on.
  (void)WriteAll(fd_, line, "log");
}

std::string LogTimeText(const struct timespec& when) {
  std::string out;
  AppendTime(out, when);
  return out;
}

void Logger::Hold() {
  MutexLock lock(write_mu_);
  holders_++;
}

void Logger::Release() {
  MutexLock lock(write_mu_);
  holders_--;
  // Whoever closes a batch writes what every thread logged meanwhile, so no
  // record waits longer than the shortest open batch.
  WriteHeldLocked();
}

void Logger::Flush() {
  MutexLock lock(write_mu_);
  WriteHeldLocked();
}

void Logger::WriteHeldLocked() {
  if (held_.empty()) return;
  // On failure the records are lost; the callers carry on.
  (void)WriteAll(fd_, held_, "log");
  held_.clear();
}

}  // namespace vorn
