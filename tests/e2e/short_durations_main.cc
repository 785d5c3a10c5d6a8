// vorn-connect with durations an end-to-end test chooses, so that a test of
// rounds an hour apart runs in seconds. Test-only: never installed.
//
// VORN_TEST_DURATIONS="name=seconds,..." with names debounce, attempt_pause,
// exchange (the limits of an upload's exchange), round_pause, round_max,
// round_span and status_interval; the others keep the program's values. A
// malformed setting ends the program with status 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/globals.h"
#include "commands/root.h"

namespace {

struct Setting {
  const char* name;
  std::chrono::nanoseconds* value;
};

const Setting kSettings[] = {
    {"debounce", &vorn::debounce_duration},
    {"attempt_pause", &vorn::upload_initial_delay},
    {"exchange", &vorn::upload_timeout},
    {"round_pause", &vorn::round_first_pause},
    {"round_max", &vorn::round_max_pause},
    {"round_span", &vorn::round_span},
    {"status_interval", &vorn::status_interval},
};

bool Apply(const std::string& item) {
  size_t eq = item.find('=');
  if (eq == std::string::npos) return false;
  std::string name = item.substr(0, eq);
  char* end = nullptr;
  double seconds = std::strtod(item.c_str() + eq + 1, &end);
  if (end == item.c_str() + eq + 1 || *end != '\0' || seconds < 0) return false;
  for (const Setting& s : kSettings) {
    if (name == s.name) {
      *s.value = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* settings = std::getenv("VORN_TEST_DURATIONS")) {
    std::string all = settings;
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      std::string item = all.substr(start, comma - start);
      if (!item.empty() && !Apply(item)) {
        std::fprintf(stderr, "VORN_TEST_DURATIONS: bad setting %s\n",
                     item.c_str());
        return 2;
      }
      start = comma + 1;
    }
  }
  vorn::Execute(argc, argv);
}
