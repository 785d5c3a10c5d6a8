// Rounds: new rounds of attempts for files given up after a transient
// failure, when a journal is kept.
//
// A file whose round of five attempts ended without an answer, or with 408,
// 429 or a 5xx, waits round_first_pause and gets a new round, then waits twice
// as long after each round, up to round_max_pause, until it is delivered or
// round_span has passed since it was first given up (then one ERROR, and it
// stays given up). Any other ending (a refusal, a file that cannot be read or
// mapped) is final for that version of the file. Each decision is recorded
// in the journal (retry or given-up), so a restart resumes the schedule.
//
// A waiting file costs one one-shot timer on the TimerService and nothing
// else. A file that changed or went away meanwhile gets no round: its new
// version is an ordinary new file.
//
// Ownership: the scheduler borrows the journal, the pending files and the
// timer service, which must outlive it (in the daemon they live until the
// process ends). Threads: GivenUp and Delivered are called from the upload
// engine's listener (engine thread or disk worker), Resume from the event
// loop before it runs; timers fire on the timer thread and call the resend
// function there. One mutex guards the table and is never held while the
// resend function, the journal or the pending files are called.
#ifndef VORN_DAEMON_ROUNDS_H_
#define VORN_DAEMON_ROUNDS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "daemon/pending_files.h"
#include "daemon/timer_service.h"
#include "journal/delivery_journal.h"
#include "journal/file_identity.h"

namespace vorn {

class RoundScheduler {
 public:
  // Starts round `round` (2, 3, ...) of path: an upload task of it.
  using Resend = std::function<void(const std::string& path, int round)>;
  // Wall clock, nanoseconds since 1970; tests replace it.
  using WallClock = std::function<int64_t()>;

  RoundScheduler(DeliveryJournal* journal, PendingFiles* pending,
                 TimerService* timers, WallClock wall = nullptr);

  // Sets what starts a round. Once, before any upload task can end (the
  // uploader that resends is made after the listener that calls GivenUp).
  void SetResend(Resend resend) { resend_ = std::move(resend); }
  RoundScheduler(const RoundScheduler&) = delete;
  RoundScheduler& operator=(const RoundScheduler&) = delete;

  // A task of path ended given up with identity id. Records the outcome in
  // the journal and, when a new round is due later, arms its timer and
  // returns true.
  bool GivenUp(const std::string& path, const FileIdentity& id, bool transient);
  // A task of path delivered identity id: its rounds end. (The journal's
  // record is the listener's.)
  void Delivered(const std::string& path, const FileIdentity& id);
  // A round of path ended without opening the file (it went away): the
  // rounds of path end.
  void Abandon(const std::string& path);

  // Arms a timer for every retry record of the journal whose path still
  // holds that identity; an overdue round starts at once, and no wait is
  // longer than round_max_pause (a clock that was set back meanwhile does not
  // postpone a round for years). Returns how many.
  size_t Resume();

  // Files waiting for a round (for tests).
  size_t Waiting();

 private:
  struct Entry {
    FileIdentity id;
    int round = 1;  // the round running, or the last given up
    bool running = false;
    int64_t first_ns = 0;
    uint64_t token = 0;  // the armed timer's; a stale timer does nothing
    TimerService::TimerHandle timer;
  };

  void Arm(const std::string& path, Entry& e, int64_t delay_ns) REQUIRES(mu_);
  void Fire(const std::string& path, uint64_t token) EXCLUDES(mu_);

  DeliveryJournal* const journal_;
  PendingFiles* const pending_;
  TimerService* const timers_;
  Resend resend_;
  const WallClock wall_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> files_ GUARDED_BY(mu_);
  uint64_t next_token_ GUARDED_BY(mu_) = 0;
};

}  // namespace vorn

#endif  // VORN_DAEMON_ROUNDS_H_
