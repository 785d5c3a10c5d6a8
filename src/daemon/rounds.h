// Rounds: new rounds of attempts for files given up after a transient
// failure, or refused under another API key, when a journal is kept.
//
// A file whose round of five attempts ended without an answer, or with 408,
// 429 or a 5xx, waits the first pause and gets a new round, then waits twice
// as long after each round, up to the longest pause, until it is delivered or
// the span has passed since it was first given up (then one ERROR, and it
// stays given up). As soon as any file is delivered, the API answers again:
// every waiting file starts its round at once, except one whose round had
// been started so already and failed (it waits its own pause, so a file the
// API keeps failing is not resent at every delivery of another). A refusal
// (401, 403) is recorded with the credential token of the key and address;
// a later start with another key or address gives the file a new round. Any
// other ending (a file that cannot be read or mapped, another 4xx) is final
// for that version of the file. Each decision is recorded in the journal
// (retry, refused or given-up), so a restart resumes the schedule.
//
// Pauses and the span count on the boot clock (Clock::Boot: it never jumps
// and counts a suspend), so a wall clock set while the daemon runs changes
// nothing. Only across a restart is the wall clock read: the journal's due
// time, of which at most the longest pause counts either way.
//
// A waiting file costs one one-shot timer on the TimerService and nothing
// else. A file that changed or went away meanwhile gets no round: its new
// version is an ordinary new file (NewVersion ends the wait at once).
//
// Ownership: the scheduler borrows the journal, the pending files, the timer
// service and the clock, which must outlive it (in the daemon they live until
// the process ends). Threads: GivenUp, Refused, Delivered, Abandon and
// Answered are called from the upload engine's listener (engine thread or
// disk worker), NewVersion from the timer thread, Resume and ResumeRefused
// from the event loop before it runs; timers fire on the timer thread and
// call the start_round function there. One mutex guards the table and is never
// held while the start_round function, the journal or the pending files are
// called.
#ifndef VORN_DAEMON_ROUNDS_H_
#define VORN_DAEMON_ROUNDS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/file_identity.h"
#include "base/thread_annotations.h"
#include "base/timer_service.h"
#include "daemon/pending_files.h"
#include "journal/delivery_journal.h"

namespace vorn {

class RoundScheduler {
 public:
  // Starts round `round` (2, 3, ...) of path: an upload task of it.
  using StartRound = std::function<void(const std::string& path, int round)>;
  // Wall clock, nanoseconds since 1970; tests replace it.
  using WallClock = std::function<int64_t()>;
  // How long files wait between rounds, and for how long they get rounds.
  struct Durations {
    std::chrono::nanoseconds first_pause;
    std::chrono::nanoseconds max_pause;
    std::chrono::nanoseconds span;
  };

  // start_round: what starts a round; it is first called from a timer or from
  // Resume, so it may use parts the daemon builds after the scheduler (the
  // uploader whose listener calls GivenUp). credential: the token
  // (CredentialToken) of this start's key and address that refusals are
  // recorded with; "" records a refusal as given up. clock: what pauses and
  // spans are counted on; the TimerService's own.
  RoundScheduler(DeliveryJournal* journal, PendingFiles* pending,
                 TimerService* timers, StartRound start_round,
                 Durations durations, std::string credential = "",
                 Clock* clock = Clock::Boot(), WallClock wall = nullptr);
  RoundScheduler(const RoundScheduler&) = delete;
  RoundScheduler& operator=(const RoundScheduler&) = delete;

  // A task of path ended given up with identity id. Records the outcome in
  // the journal and, when a new round is due later, arms its timer and
  // returns true. A version no longer at path gets no round.
  bool GivenUp(const std::string& path, const FileIdentity& id, bool transient);
  // A task of path ended refused (401, 403) with identity id: final under
  // this credential, recorded with it.
  void Refused(const std::string& path, const FileIdentity& id);
  // A task of path delivered identity id: its rounds end. (The journal's
  // record is the listener's.)
  void Delivered(const std::string& path, const FileIdentity& id);
  // A round of path ended without opening the file (it went away): the
  // rounds of path end.
  void Abandon(const std::string& path);
  // An exchange with the API succeeded: the waiting files start their
  // rounds now (see above). Returns how many.
  size_t Answered();
  // A task of path that is no round (a new version written, or a touch)
  // starts: a round waiting for path is dropped without a record.
  void NewVersion(const std::string& path);

  // Arms a timer for every retry record of the journal whose path still
  // holds that identity; an overdue round starts at once, and no wait is
  // longer than the longest pause (a clock that was set back meanwhile does not
  // postpone a round for years). Returns how many.
  size_t Resume();
  // Starts a new round of every refused version still in place whose
  // refusal came with another key or address than api_url and api_key (the
  // journal's tokens are compared, never a key). Returns how many.
  size_t ResumeRefused(const std::string& api_url, const std::string& api_key);

  // Files waiting for a round (for tests).
  size_t Waiting();

 private:
  struct Entry {
    FileIdentity id;
    int round = 1;  // the round running, or the last given up
    bool running = false;
    int64_t first_wall_ns = 0;  // first given up, wall clock (the journal's)
    Clock::TimePoint first;     // the same on clock_: the span counts from it
    bool early = false;         // this round was started by Answered
    bool may_start_early = true;
    uint64_t token = 0;  // the armed timer's; a stale timer does nothing
    TimerService::TimerHandle timer;
  };

  // The entry of path, set to a round that is not running yet; its timer and
  // token stay as they are.
  Entry& Track(const std::string& path, const FileIdentity& id, int round,
               Clock::TimePoint first, int64_t first_wall_ns,
               bool may_start_early) REQUIRES(mu_);
  void Arm(const std::string& path, Entry& e, int64_t delay_ns) REQUIRES(mu_);
  void Fire(const std::string& path, uint64_t token) EXCLUDES(mu_);
  // The pause after round `round` was given up: the first pause doubled for
  // each round before it, at most the longest.
  int64_t PauseAfter(int round) const;

  DeliveryJournal* const journal_;
  PendingFiles* const pending_;
  TimerService* const timers_;
  Clock* const clock_;
  const StartRound start_round_;
  const Durations durations_;
  const std::string credential_;
  const WallClock wall_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> files_ GUARDED_BY(mu_);
  uint64_t next_token_ GUARDED_BY(mu_) = 0;
};

}  // namespace vorn

#endif  // VORN_DAEMON_ROUNDS_H_
