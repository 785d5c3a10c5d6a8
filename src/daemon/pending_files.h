// PendingFiles: which files the daemon has seen and not yet finished with,
// and since when. A file is pending from its first event (or catch-up) until
// its upload task ends, or, when it waits for a new round, until that round
// ends it for good. It answers two questions: whether a file is already on
// its way (a catch-up must not start a second task for it) and how many wait
// and since when (the status file).
//
// A path counts once however many events or tasks it has: it stays pending
// while it settles, while any of its tasks runs and while it waits for a
// round.
//
// Threads: every method may be called from any thread (event loop, timer
// thread, engine thread, disk workers). The change callback runs after the
// change, on the caller's thread, with no lock held.
#ifndef VORN_DAEMON_PENDING_FILES_H_
#define VORN_DAEMON_PENDING_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace vorn {

class PendingFiles {
 public:
  using Time = std::chrono::system_clock::time_point;

  // on_change runs after every change (see above); it is first called by
  // the first change, so it may use what is built after this set.
  explicit PendingFiles(std::function<void()> on_change = nullptr)
      : on_change_(std::move(on_change)) {}
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;

  // An event or a catch-up handed path to its debouncer: it settles.
  void Seen(const std::string& path);
  // An upload task (a first one or a new round) took path.
  void Started(const std::string& path);
  // One task of path ended; waiting: a new round of it is due later.
  void Ended(const std::string& path, bool waiting);
  // Path waits for a new round (a restart found it so in the journal).
  void MarkWaiting(const std::string& path);
  // Path no longer waits for a round (it changed, or its rounds ended).
  void StopWaiting(const std::string& path);

  // Path, when pending, counts as first seen no later than wall_ns
  // (nanoseconds since 1970): a start or a catch-up dates a file it finds by
  // what the journal and the file itself tell, not by the moment it looked.
  void SeenBy(const std::string& path, int64_t wall_ns);

  bool Contains(const std::string& path) const;
  // True while path settles or a task of it runs.
  bool Busy(const std::string& path) const;

  struct Summary {
    size_t count = 0;
    size_t waiting = 0;          // of those, waiting for a new round
    std::optional<Time> oldest;  // when the longest-pending file was seen
  };
  Summary Summarize() const;

 private:
  struct Entry {
    Time first_seen;
    bool settling = false;
    bool waiting = false;
    int tasks = 0;
  };
  // Drops the entry once nothing holds it.
  void MaybeEraseLocked(std::unordered_map<std::string, Entry>::iterator it)
      REQUIRES(mu_);
  void Changed() {
    if (on_change_) on_change_();
  }

  const std::function<void()> on_change_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> files_ GUARDED_BY(mu_);
};

}  // namespace vorn

#endif  // VORN_DAEMON_PENDING_FILES_H_
