// StatusFile: <state_dir>/status.json, how the daemon stands, for the
// `status` command and for fleet tools. One JSON object, members in this
// order (later members were added after the first ones; readers find them
// by name):
//
//   {"version": "v0.0.7", "pid": 1234, "started": "<time>",
//    "pending": 3, "delivered": 120, "given_up": 2,
//    "oldest_pending": "<time>" | null,
//    "last_delivery": "<time>" | null,
//    "last_failure": {"time": "<time>", "file": "<path>",
//                     "error": "<text>"} | null,
//    "waiting": 1, "written": "<time>"}
//
// Times are written as the log records write theirs (RFC 3339, local time,
// fraction and offset). pending counts the files seen and not finished
// (settling, in an attempt or a pause, waiting for a new round) and
// oldest_pending is when the longest-waiting of them was first seen;
// waiting counts those of them that wait for a new round after a transient
// failure; delivered and given_up are the journal's counts (given up for
// good: a file waiting for a new round is not among them); last_failure is
// the last failed attempt; written is when this content was made.
//
// Across a restart: Restore takes last_delivery and last_failure from the
// file the previous daemon left (its last write, made at its stop too), and
// the pending files found at start are dated by the journal and the files
// themselves (PendingFiles::SeenBy), so neither reads as the restart.
//
// The file is replaced whole (a new file renamed over it), so a reader sees
// the old or the new content, never a mix. It is written at start, then at
// most once per interval while something changes, and never while
// nothing does: a change arms one one-shot timer when none is armed. A write
// that fails is logged once (WARN) until one succeeds again (INFO), and is
// tried again every five seconds meanwhile. The new file is synced before its
// rename (one fdatasync per write), the directory is not: after a power cut
// the file may be stale, never empty or cut short, and the next change
// rewrites it.
//
// Ownership: borrows the journal, the pending files and the timer service,
// which outlive it. Threads: Changed, Delivered and Failed may be called
// from any thread; Restore from the daemon's main thread before the first
// write, WriteNow from the main thread at start and stop; the timed writes
// run on the timer thread.
#ifndef VORN_DAEMON_STATUS_FILE_H_
#define VORN_DAEMON_STATUS_FILE_H_

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/timer_service.h"
#include "daemon/pending_files.h"
#include "journal/delivery_journal.h"

namespace vorn {

class StatusFile {
 public:
  StatusFile(const std::string& state_dir, const DeliveryJournal* journal,
             const PendingFiles* pending, TimerService* timers,
             std::chrono::nanoseconds interval);
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Something the file shows has changed: it is written within
  // the interval of the last write.
  void Changed();
  // A file was delivered, or an attempt failed; both count as a change.
  void Delivered();
  void Failed(const std::string& file, const std::string& error);

  // Takes the last delivery and the last failure from the file as a
  // previous daemon left it, unless this daemon already knows later ones. A
  // missing or unreadable file leaves them unknown.
  void Restore();

  // Writes the file at once; errors name it. After a failure a write is
  // tried again later, whether or not anything changes.
  Error WriteNow();

  const std::string& path() const { return path_; }

  // The file's content now (for tests).
  std::string Render();

 private:
  void Fire();
  // Arms the one-shot timer to write after delay, unless it is armed.
  void ArmLocked(std::chrono::nanoseconds delay) REQUIRES(mu_);

  const std::string path_;
  const std::string tmp_path_;
  const DeliveryJournal* const journal_;
  const PendingFiles* const pending_;
  TimerService* const timers_;
  const std::chrono::nanoseconds interval_;
  const struct timespec started_;

  struct Failure {
    struct timespec time;
    std::string file;
    std::string error;
  };
  Mutex mu_;
  std::optional<struct timespec> last_delivery_ GUARDED_BY(mu_);
  std::optional<Failure> last_failure_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_write_ GUARDED_BY(mu_){};
  TimerService::TimerHandle timer_ GUARDED_BY(mu_);
  // The last write failed and was logged.
  bool failing_ GUARDED_BY(mu_) = false;

  Mutex write_mu_;  // one write at a time
};

}  // namespace vorn

#endif  // VORN_DAEMON_STATUS_FILE_H_
