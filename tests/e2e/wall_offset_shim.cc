// Test-only LD_PRELOAD library: moves the wall clock (CLOCK_REALTIME) of the
// process it is loaded into by the number of nanoseconds written in the file
// that VORN_TEST_WALL_OFFSET names, read again at every call, so that an
// end-to-end test can make a running daemon's wall clock jump without
// setting the machine's. Every other clock, the boot clock included, is left
// alone. Without the variable, or with a file that cannot be read, the
// offset is 0. Never installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

int64_t Offset() {
  const char* file = std::getenv("VORN_TEST_WALL_OFFSET");
  if (file == nullptr) return 0;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::strtoll(buf, nullptr, 10) : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  static const auto kReal =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  int r = kReal(id, ts);
  if (r != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) {
    return r;
  }
  int64_t ns =
      static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + Offset();
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}
