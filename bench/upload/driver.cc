// Upload benchmark driver: posts many small JSON files, or one large PDF,
// through the real engine and prints what it measured as one JSON line.
// Usage: driver json <dir> <count> <url> | driver pdf <file> <url>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "upload/uploader.h"

namespace {

// For /proc/self/fd the result includes the descriptor that the directory iterator itself holds
// open while it reads. The "." and ".." entries are not counted.
size_t Count(const char* dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}

// Finds the first line that starts with key and parses the number after it: "RssAnon:   1234 kB"
// gives 1234, as stol skips the blanks and stops at the unit. Gives 0 when no line matches.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(strlen(key)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  const char* log_path = getenv("BENCH_LOG");
  int logfd = open(log_path ? log_path : "/dev/null",
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  vorn::Logger log(logfd);
  vorn::logger = &log;

  std::atomic<bool> done{false};
  std::atomic<size_t> max_threads{0}, max_fds{0};
  std::atomic<long> max_anon{0};
  std::thread monitor([&] {
    while (!done) {
      // The load and the store are separate steps, which is enough because this thread is the only
      // writer. Its own thread is counted too, and a peak shorter than the 5 ms pause can be
      // missed.
      max_threads = std::max(max_threads.load(), Count("/proc/self/task"));
      max_fds = std::max(max_fds.load(), Count("/proc/self/fd"));
      max_anon = std::max(max_anon.load(), StatusKb("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto up = vorn::Uploader::NewUploader("");
  if (!up.ok()) {
    fprintf(stderr, "%s\n", up.error().text().c_str());
    return 1;
  }
  size_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "json") {
    n = std::stoul(argv[3]);
    // The directory must hold files named by index: a count of 3 posts 0.json, 1.json and 2.json.
    for (size_t i = 0; i < n; i++) {
      (*up)->UploadJSON(
          std::string(argv[2]) + "/" + std::to_string(i) + ".json", argv[4],
          "bench-key");
    }
  } else {
    n = 1;
    (*up)->UploadPDF(argv[2], argv[3], "bench-key");
  }
  (*up)->Wait();
  // Taken before the monitor is joined, so that its last sleep does not add to the measured time.
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  done = true;
  monitor.join();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf(
      "{\"requests\":%zu,\"seconds\":%.3f,\"rate\":%.1f,\"peak_rss_kib\":%ld,"
      "\"peak_rss_anon_kib\":%ld,\"max_threads\":%zu,\"max_fds\":%zu}\n",
      n, secs, n / secs, ru.ru_maxrss, max_anon.load(), max_threads.load(),
      max_fds.load());
  up->reset();
  return 0;
}
