#include "platform/log.h"

#include <unistd.h>

#include <cstdio>

#include "platform/files.h"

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

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

const char* LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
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

Logger::Logger(int fd, Clock clock)
    : fd_(fd), clock_(clock ? std::move(clock) : Clock(RealTime)) {}

std::string Logger::Format(const struct timespec& when, Level level,
                           std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  return FormatAttrs(when, level, msg, attrs.begin(), attrs.size());
}

std::string Logger::FormatAttrs(const struct timespec& when, Level level,
                                std::string_view msg, const Attr* attrs,
                                size_t n) {
  std::string line;
  line.reserve(128 + msg.size());
  line += "{\"time\":\"";
  AppendTime(line, when);
  line += "\",\"level\":\"";
  line += LevelText(level);
  line += "\",\"msg\":";
  AppendQuoted(line, msg);
  for (const Attr* a = attrs; a != attrs + n; ++a) {
    line += ',';
    AppendQuoted(line, a->key);
    line += ':';
    if (a->is_int) {
      line += std::to_string(a->num);
    } else {
      AppendQuoted(line, a->str);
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
  std::string line = FormatAttrs(clock_(), level, msg, attrs, n);
  std::lock_guard<std::mutex> lock(write_mu_);
  // On failure the record is lost; the caller carries on.
  (void)WriteAll(fd_, line, "log");
}

}  // namespace vorn
