/*
 * Holds the process's default durations and upload rate as mutable globals, and answers questions
 * about the build from the VORN_ macros and the compiler's target macros.
 */
#include "base/globals.h"

namespace vorn {

std::chrono::nanoseconds debounce_duration = std::chrono::seconds(2);
std::chrono::nanoseconds upload_initial_delay = std::chrono::seconds(1);
std::chrono::nanoseconds upload_timeout = std::chrono::seconds(30);
int64_t upload_min_rate = 4096;
std::chrono::nanoseconds round_first_pause = std::chrono::minutes(1);
std::chrono::nanoseconds round_max_pause = std::chrono::hours(1);
std::chrono::nanoseconds round_span = std::chrono::hours(24 * 7);
std::chrono::nanoseconds status_interval = std::chrono::seconds(1);

const char* Version() { return VORN_VERSION; }

const char* BuildOS() { return "linux"; }

// A non-empty VORN_ARCH wins over the detected target. Index 0 exists even for an empty literal,
// whose terminating null then selects detection.
const char* BuildArch() {
  if (VORN_ARCH[0] != '\0') return VORN_ARCH;
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
#error "unknown target architecture"
#endif
}

std::string UpdatePackageURL() {
  return std::string(VORN_UPDATE_BASE) +
         "/api/packages/quenta/generic/halvex-vorn-connect";
}

}  // namespace vorn
