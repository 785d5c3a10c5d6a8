// Reading RFC 3339 times and showing how long ago something happened.
// Pure functions: any thread.
#ifndef VORN_BASE_TIME_TEXT_H_
#define VORN_BASE_TIME_TEXT_H_

#include <time.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// Reads a full RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of any length, then "Z" or "+HH:MM"/"-HH:MM" ("T" and "Z" may be
// lower case, "T" may be a space). Returns the instant as seconds and
// nanoseconds since the epoch. A leap second (":60") reads as the second
// after ":59".
Result<struct timespec> ParseRfc3339(std::string_view text);

// A short duration for people: "0s", "42s", "5m12s", "3h04m", "2d05h".
// Negative durations read as "0s".
std::string FormatAge(long long seconds);

}  // namespace vorn

#endif  // VORN_BASE_TIME_TEXT_H_
