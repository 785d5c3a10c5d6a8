/*
 * Plans further rounds of upload attempts for files whose round failed, with growing pauses, until
 * the time since the first failure exceeds the span. files_ holds one entry per path, either
 * waiting for its timer or running. GivenUp arms the next round, Fire turns the waiting entry into
 * a running one and calls start_round_, and the outcome returns through GivenUp, Refused,
 * Delivered or Abandon. Resume and ResumeRefused rebuild entries from the journal. mu_ guards the
 * entries and is released before the journal, pending_ or start_round_ is called.
 */
#include "daemon/rounds.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/log.h"
#include "journal/credential_token.h"

namespace vorn {

namespace {

int64_t RealWallNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// True when path holds the version id names.
bool StillThere(const std::string& path, const FileIdentity& id) {
  struct stat st;
  // lstat does not follow links, so a symlink put at path is not a regular file and counts as
  // gone, as does a path that cannot be examined.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         IdentityFromStat(st) == id;
}

}  // namespace

// pending, start_round and wall may be empty; journal, timers and clock are used without a check.
// Timer actions hold a plain pointer to this object, so it has to outlive the timers it starts.
RoundScheduler::RoundScheduler(DeliveryJournal* journal, PendingFiles* pending,
                               TimerService* timers, StartRound start_round,
                               Durations durations, std::string credential,
                               Clock* clock, WallClock wall)
    : journal_(journal),
      pending_(pending),
      timers_(timers),
      clock_(clock),
      start_round_(std::move(start_round)),
      durations_(durations),
      credential_(std::move(credential)),
      wall_(wall ? std::move(wall) : WallClock(RealWallNs)) {}

// The pause doubles with each round up to max_pause: with a first pause of 1 hour and a maximum of
// 6, rounds 1 to 4 are followed by 1, 2, 4 and 6 hours. The loop stops at the maximum, so a high
// round number does not keep doubling.
int64_t RoundScheduler::PauseAfter(int round) const {
  int64_t pause = durations_.first_pause.count();
  const int64_t most = durations_.max_pause.count();
  for (int i = 1; i < round && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

void RoundScheduler::Arm(const std::string& path, Entry& e, int64_t delay_ns) {
  // A new number makes every timer armed earlier for this path stale. Callers hold mu_.
  e.token = ++next_token_;
  auto action = [this, path, token = e.token] { Fire(path, token); };
  // A replaced timer still fires once, finds its token stale and does
  // nothing; TimerService has no cancel.
  e.timer =
      timers_->Start(std::chrono::nanoseconds(std::max<int64_t>(0, delay_ns)),
                     std::move(action));
}

// Returns true when another round is armed, false when the file is given up for good. Time spent
// is measured with clock_; the wall clock is read as well because the journal's dates must still
// mean something after a restart.
bool RoundScheduler::GivenUp(const std::string& path, const FileIdentity& id,
                             bool transient) {
  // A version that is gone can never be sent again; its rounds must not
  // take the place of the version now at path.
  if (transient && !StillThere(path, id)) transient = false;
  const Clock::TimePoint now = clock_->Now();
  const int64_t wall_now = wall_();
  MutexLock lock(mu_);
  auto it = files_.find(path);
  // A round of this very version, or else a first round (a new file, or a
  // new version of a waiting one).
  bool ours = it != files_.end() && it->second.running && it->second.id == id;
  // For anything but a running round of this version, this was round 1 and the span starts now.
  int round = ours ? it->second.round : 1;
  Clock::TimePoint first = ours ? it->second.first : now;
  int64_t first_wall = ours ? it->second.first_wall_ns : wall_now;
  bool early = ours && it->second.early;
  int64_t spent = std::chrono::nanoseconds(now - first).count();
  // The coming pause is not counted here, so the last round may start after the span has passed.
  if (!transient || spent >= durations_.span.count()) {
    // An entry that holds another version stays: this outcome says nothing about it.
    if (it != files_.end() && (ours || it->second.id == id)) files_.erase(it);
    lock.Unlock();
    if (transient) {
      logger->Error("Stopped sending file again: rounds of attempts ran out",
                    {Str("file", path), Int("rounds", round),
                     Int("days", spent / (int64_t{86400} * 1000000000))});
    }
    journal_->Record(path, id, DeliveryJournal::Outcome::kGivenUp);
    return false;
  }
  // A round that Answered started early earns no second early start. Otherwise an API that answers
  // but keeps failing this file would have it sent again and again without a pause. After the next
  // round that starts on its timer, an early start is allowed again.
  Entry& e = Track(path, id, round, first, first_wall, !early);
  int64_t pause = PauseAfter(round);
  Arm(path, e, pause);
  lock.Unlock();
  DeliveryJournal::Retry retry;
  retry.round = static_cast<uint32_t>(round);
  retry.first_ns = first_wall;
  retry.due_ns = wall_now + pause;
  // The time from the first failure to the moment the next round is due, which is how Resume reads
  // it back.
  retry.elapsed_ns = spent + pause;
  journal_->RecordRetry(path, id, retry);
  logger->Info("Upload will be tried again later",
               {Str("file", path), Int("round", round + 1),
                Int("after_seconds", pause / 1000000000)});
  return true;
}

void RoundScheduler::Refused(const std::string& path, const FileIdentity& id) {
  {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    if (it != files_.end() && it->second.id == id) files_.erase(it);
  }
  // Without a credential to compare later, a refusal is final. With one, ResumeRefused can tell
  // whether the key or address has changed since.
  if (credential_.empty()) {
    journal_->Record(path, id, DeliveryJournal::Outcome::kGivenUp);
  } else {
    journal_->RecordRefused(path, id, credential_);
  }
}

void RoundScheduler::Delivered(const std::string& path,
                               const FileIdentity& id) {
  MutexLock lock(mu_);
  auto it = files_.find(path);
  if (it != files_.end() && it->second.id == id) files_.erase(it);
}

void RoundScheduler::Abandon(const std::string& path) {
  MutexLock lock(mu_);
  auto it = files_.find(path);
  // A waiting entry keeps its timer; only a running round can be abandoned.
  if (it != files_.end() && it->second.running) files_.erase(it);
}

size_t RoundScheduler::Answered() {
  size_t n = 0;
  {
    MutexLock lock(mu_);
    for (auto& [path, e] : files_) {
      if (e.running || !e.may_start_early) continue;
      e.early = true;
      e.may_start_early = false;
      // Arm changes the entry but not the map, so the loop may go on. The timer armed before goes
      // stale, so the round does not start twice.
      Arm(path, e, 0);
      ++n;
    }
  }
  if (n > 0) {
    logger->Info("API answers again; waiting files start their rounds now",
                 {Int("files", static_cast<int64_t>(n))});
  }
  return n;
}

void RoundScheduler::NewVersion(const std::string& path) {
  bool dropped = false;
  {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    // A running round is left alone because its outcome is still to come. If it fails, GivenUp
    // sees that the version is gone and ends its rounds.
    if (it != files_.end() && !it->second.running) {
      files_.erase(it);
      dropped = true;
    }
  }
  if (dropped) {
    logger->Debug("New version replaces the one waiting for a round",
                  {Str("file", path)});
  }
}

void RoundScheduler::Fire(const std::string& path, uint64_t token) {
  int round;
  {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    // The token rejects timers that were replaced, also when the path has been erased and tracked
    // again since.
    if (it == files_.end() || it->second.token != token || it->second.running) {
      return;
    }
    if (!StillThere(path, it->second.id)) {
      // Changed or gone: a new version is sent as a file of its own.
      files_.erase(it);
      // Zero can mark a dropped round because stored rounds start at 1, so one that really starts
      // is at least 2.
      round = 0;
    } else {
      round = ++it->second.round;
      it->second.running = true;
    }
  }
  if (round == 0) {
    if (pending_ != nullptr) pending_->StopWaiting(path);
    logger->Info("Dropped new round: the file changed or is gone",
                 {Str("file", path)});
    return;
  }
  logger->Info("Starting new round of upload attempts",
               {Str("file", path), Int("round", round)});
  // Count the task before starting it, so that a round that ends at once finds its entry in
  // pending_.
  if (pending_ != nullptr) pending_->Started(path);
  if (start_round_) start_round_(path, round);
}

// Creates or overwrites the entry as a waiting one. Token and timer are left as they were, so the
// caller, holding mu_, must go on to Arm it or give it a new token.
RoundScheduler::Entry& RoundScheduler::Track(const std::string& path,
                                             const FileIdentity& id, int round,
                                             Clock::TimePoint first,
                                             int64_t first_wall_ns,
                                             bool may_start_early) {
  Entry& e = files_[path];
  e.id = id;
  e.round = round;
  e.running = false;
  e.first = first;
  e.first_wall_ns = first_wall_ns;
  e.early = false;
  e.may_start_early = may_start_early;
  return e;
}

size_t RoundScheduler::Resume() {
  const Clock::TimePoint now = clock_->Now();
  const int64_t wall_now = wall_();
  const int64_t most = durations_.max_pause.count();
  size_t n = 0;
  for (const DeliveryJournal::RetryEntry& r : journal_->Retries()) {
    if (!StillThere(r.path, r.id)) continue;
    // How long the rounds will have lasted when the next is due; a journal
    // from before that was recorded tells it by the wall clock.
    int64_t at_due =
        r.retry.elapsed_ns >= 0
            ? r.retry.elapsed_ns
            : std::max<int64_t>(0, r.retry.due_ns - r.retry.first_ns);
    // The wall clock across the stop, at most the longest pause either way: a
    // clock set back does not postpone a round for years, nor does one set
    // forward (or a long stop) use up the span.
    int64_t until_due = std::clamp(r.retry.due_ns - wall_now, -most, most);
    {
      MutexLock lock(mu_);
      // first is set back so that the elapsed time is right when the round is due: with 10 hours
      // elapsed at due and 2 hours to go, it is 8 hours ago. A round 3 hours overdue gets 13 hours
      // ago, and Arm starts it without delay.
      Entry& e = Track(r.path, r.id,
                       static_cast<int>(std::max<uint32_t>(1, r.retry.round)),
                       now + std::chrono::nanoseconds(until_due - at_due),
                       r.retry.first_ns, true);
      Arm(r.path, e, until_due);
    }
    if (pending_ != nullptr) {
      pending_->MarkWaiting(r.path);
      // It was seen before it was first given up, and after it was written.
      pending_->SeenBy(r.path, std::min(r.retry.first_ns, r.id.mtime_ns));
    }
    logger->Info(
        "Resuming rounds of upload attempts",
        {Str("file", r.path), Int("round", r.retry.round + 1),
         Int("after_seconds", std::max<int64_t>(0, until_due) / 1000000000)});
    ++n;
  }
  return n;
}

size_t RoundScheduler::ResumeRefused(const std::string& api_url,
                                     const std::string& api_key) {
  const Clock::TimePoint now = clock_->Now();
  const int64_t wall_now = wall_();
  size_t n = 0;
  for (const DeliveryJournal::RefusedEntry& r : journal_->Refusals()) {
    // The same key and address were already refused for this file, so it stays refused.
    if (CredentialMatches(r.credential, api_url, api_key)) continue;
    if (!StillThere(r.path, r.id)) continue;
    // Already on its way; a second task would send it twice.
    if (pending_ != nullptr && pending_->Contains(r.path)) continue;
    constexpr int kRound = 2;
    {
      MutexLock lock(mu_);
      Entry& e = Track(r.path, r.id, kRound, now, wall_now, true);
      // The round starts here without a timer. Marked as running, it is recognised by GivenUp,
      // which goes on from round 2 with the span counted from now.
      e.running = true;
      e.token = ++next_token_;  // no timer of an earlier entry counts
    }
    logger->Info("Sending refused file again: the API key or address changed",
                 {Str("file", r.path), Int("round", kRound)});
    if (pending_ != nullptr) pending_->Started(r.path);
    if (start_round_) start_round_(r.path, kRound);
    ++n;
  }
  return n;
}

size_t RoundScheduler::Waiting() {
  MutexLock lock(mu_);
  size_t n = 0;
  // Running rounds are left out, so the result can be smaller than files_.
  for (const auto& [path, e] : files_) n += e.running ? 0 : 1;
  return n;
}

}  // namespace vorn
