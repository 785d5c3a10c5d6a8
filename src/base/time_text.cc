/*
 * Turns timestamp text into a timespec and a count of seconds into a short age. The parser walks
 * the text once with a single index that the small scanning helpers advance, checks each field's
 * range, then combines a day count with the time of day and the zone offset. Nothing is kept
 * between calls.
 */
#include "base/time_text.h"

#include <cstdio>

namespace vorn {

namespace {

// n digits at text[*i], advancing *i; false when they are not all digits.
bool Digits(std::string_view text, size_t* i, int n, int* out) {
  if (text.size() < *i + n) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = text[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Leaves *i alone on a mismatch, so a caller can try another character at the same place; b == 0
// means there is no alternative.
bool Expect(std::string_view text, size_t* i, char a, char b = 0) {
  if (*i >= text.size() || (text[*i] != a && (b == 0 || text[*i] != b))) {
    return false;
  }
  ++*i;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  // Years start in March here, putting the leap day last. Subtracting 399 rounds negative years
  // down: -1 gives era -1 and yoe 399, not era 0.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

Result<struct timespec> ParseRfc3339(std::string_view text) {
  auto bad = [&] {
    return Error("not an RFC 3339 time: \"" + std::string(text) + "\"");
  };
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, &i, 4, &year) || !Expect(text, &i, '-') ||
      !Digits(text, &i, 2, &month) || !Expect(text, &i, '-') ||
      !Digits(text, &i, 2, &day) ||
      !(Expect(text, &i, 'T', 't') || Expect(text, &i, ' ')) ||
      !Digits(text, &i, 2, &hour) || !Expect(text, &i, ':') ||
      !Digits(text, &i, 2, &minute) || !Expect(text, &i, ':') ||
      !Digits(text, &i, 2, &second)) {
    return bad();
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && IsLeap(year)) || hour > 23 ||
      minute > 59 || second > 60) {
    return bad();
  }
  long nsec = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    long scale = 100000000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      nsec += (text[i] - '0') * scale;
      // After nine digits scale is 0, so further digits are read but add nothing: the fraction is
      // cut, not rounded.
      scale /= 10;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (Expect(text, &i, 'Z', 'z')) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!Digits(text, &i, 2, &oh) || !Expect(text, &i, ':') ||
        !Digits(text, &i, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != text.size()) return bad();
  // Local time minus its offset is UTC: 14:03:07+02:00 loses 7200 seconds and becomes 12:03:07Z.
  long long secs = DaysFromCivil(year, month, day) * 86400LL + hour * 3600LL +
                   minute * 60LL + second - offset;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = nsec;
  return ts;
}

std::string FormatAge(long long s) {
  if (s < 0) s = 0;
  char buf[48];
  if (s < 60) {
    snprintf(buf, sizeof buf, "%llds", s);
  } else if (s < 3600) {
    snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  } else if (s < 86400) {
    snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  } else {
    // Smaller units are dropped, not rounded: 190800 is 2 days and 18000 seconds, "2d05h".
    snprintf(buf, sizeof buf, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
  }
  return buf;
}

}  // namespace vorn
