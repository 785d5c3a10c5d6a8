/*
 * Keeps a JSON snapshot of the daemon's progress on disk. Events update the figures under mu_ and
 * arm a one-shot timer; the timer calls Fire, which calls WriteNow, which renders the text and
 * renames a finished temporary file into place. A failed write arms the same timer again.
 * write_mu_ is taken before mu_ and spans a whole write, while mu_ is held only briefly, so
 * reporting an event does not wait for the disk.
 */
#include "daemon/status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "base/files.h"
#include "base/globals.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "journal/status_report.h"

namespace vorn {

namespace {

// How long a failed write waits for its next try when nothing changes.
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);

struct timespec WallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Splits the nanoseconds since the epoch: 1.5 s gives tv_sec 1 and tv_nsec 500000000.
struct timespec FromSystem(std::chrono::system_clock::time_point t) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

void AppendTimeOrNull(std::string* out,
                      const std::optional<struct timespec>& t) {
  if (!t) {
    *out += "null";
    return;
  }
  AppendJsonString(out, LogTimeText(*t));
}

}  // namespace

StatusFile::StatusFile(const std::string& state_dir,
                       const DeliveryJournal* journal,
                       const PendingFiles* pending, TimerService* timers,
                       std::chrono::nanoseconds interval)
    : path_(JoinPath(state_dir, "status.json")),
      tmp_path_(JoinPath(state_dir, "status.json.tmp")),
      journal_(journal),
      pending_(pending),
      timers_(timers),
      interval_(interval),
      started_(WallNow()) {}

// With an interval of 1 s and a last write 0.3 s ago the delay is 0.7 s. If the interval has
// already passed the delay stays 0, and the write still runs through the timer, not in the caller.
void StatusFile::Changed() {
  MutexLock lock(mu_);
  if (armed_) return;
  std::chrono::nanoseconds delay{0};
  auto next = last_write_ + interval_;
  auto now = std::chrono::steady_clock::now();
  if (next > now) delay = next - now;
  ArmLocked(delay);
}

// An armed timer keeps its earlier deadline, so a burst of changes ends in one write. Without a
// timer service nothing is armed and only direct calls to WriteNow write.
void StatusFile::ArmLocked(std::chrono::nanoseconds delay) {
  if (armed_ || timers_ == nullptr) return;
  armed_ = true;
  if (timer_) {
    timers_->Reset(timer_, delay);
    return;
  }
  timer_ = timers_->Start(delay, [this] { Fire(); });
}

// Reading and decoding happen before mu_ is taken. Each figure is filled in only where this daemon
// has none yet, so a restored time cannot replace a newer one.
void StatusFile::Restore() {
  Result<std::string> text = ReadStatusFile(path_);
  StatusFigures old;
  std::string why;
  if (!text.ok() || !DecodeStatus(*text, &old, &why)) return;
  MutexLock lock(mu_);
  if (old.has_delivery && !last_delivery_) last_delivery_ = old.delivery;
  if (old.has_failure && !last_failure_) {
    last_failure_ = Failure{old.failure, old.failure_file, old.failure_error};
  }
}

void StatusFile::Delivered() {
  {
    // The block ends before Changed is called, because Changed locks mu_ itself.
    MutexLock lock(mu_);
    last_delivery_ = WallNow();
  }
  Changed();
}

void StatusFile::Failed(const std::string& file, const std::string& error) {
  {
    MutexLock lock(mu_);
    last_failure_ = Failure{WallNow(), file, error};
  }
  Changed();
}

void StatusFile::Fire() {
  {
    // Cleared before the write, not after it: a change that comes once the text is rendered would
    // otherwise find armed_ still set and never reach the disk.
    MutexLock lock(mu_);
    // A change from now on arms the timer again.
    armed_ = false;
  }
  (void)WriteNow();  // logs its failure and arms the timer again
}

// The pending files and the journal are asked before mu_ is taken, so it is not held across their
// calls. Where either pointer is null, its default-constructed figures are shown.
std::string StatusFile::Render() {
  PendingFiles::Summary pending;
  if (pending_ != nullptr) pending = pending_->Summarize();
  DeliveryJournal::Counts counts;
  if (journal_ != nullptr) counts = journal_->Tally();
  std::string out = "{\"version\": ";
  AppendJsonString(&out, Version());
  out += ", \"pid\": " + std::to_string(getpid());
  out += ", \"started\": ";
  AppendJsonString(&out, LogTimeText(started_));
  out += ", \"pending\": " + std::to_string(pending.count);
  out += ", \"delivered\": " + std::to_string(counts.delivered);
  out += ", \"given_up\": " + std::to_string(counts.given_up);
  out += ", \"oldest_pending\": ";
  std::optional<struct timespec> oldest;
  if (pending.oldest) oldest = FromSystem(*pending.oldest);
  AppendTimeOrNull(&out, oldest);
  MutexLock lock(mu_);
  out += ", \"last_delivery\": ";
  AppendTimeOrNull(&out, last_delivery_);
  out += ", \"last_failure\": ";
  if (!last_failure_) {
    out += "null";
  } else {
    out += "{\"time\": ";
    AppendJsonString(&out, LogTimeText(last_failure_->time));
    out += ", \"file\": ";
    AppendJsonString(&out, last_failure_->file);
    out += ", \"error\": ";
    AppendJsonString(&out, last_failure_->error);
    out += "}";
  }
  out += ", \"waiting\": " + std::to_string(pending.waiting);
  out += ", \"written\": ";
  AppendJsonString(&out, LogTimeText(WallNow()));
  out += "}\n";
  return out;
}

Error StatusFile::WriteNow() {
  // Both the timer and a direct caller can get here, and they share one temporary path; this lock
  // keeps them from writing into each other's file.
  MutexLock w(write_mu_);
  {
    MutexLock lock(mu_);
    // Stamped before the attempt, so a failed write also counts towards the interval that Changed
    // keeps.
    last_write_ = std::chrono::steady_clock::now();
  }
  std::string text = Render();
  Error err;
  // O_TRUNC clears what an interrupted write may have left; O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  UniqueFd fd(open(tmp_path_.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                   0644));
  if (fd.get() < 0) {
    err = Error::FromErrno("open", path_, errno);
  } else {
    err = WriteAll(fd.get(), text, path_);
    // On the disk before the rename: a power cut then leaves the old file or
    // the new one, never an empty one. The directory is not synced; a cut
    // that loses the rename leaves the old file, which is whole.
    if (err.ok() && fdatasync(fd.get()) != 0) {
      err = Error::FromErrno("write", path_, errno);
    }
    fd = UniqueFd();
    if (err.ok() && rename(tmp_path_.c_str(), path_.c_str()) != 0) {
      err = Error::FromErrno("rename", path_, errno);
    }
    if (!err.ok()) unlink(tmp_path_.c_str());
  }
  bool was_failing;
  {
    MutexLock lock(mu_);
    // Comparing the old and new state lets only a transition be logged: three failures and then a
    // success give one warning and one info line. The logging itself runs after mu_ is released.
    was_failing = failing_;
    failing_ = !err.ok();
    // Figures that could not be shown are shown once the disk takes them,
    // even when nothing changes any more.
    if (!err.ok()) ArmLocked(kRetryAfterFailure);
  }
  if (logger != nullptr && !err.ok() && !was_failing) {
    logger->Warn("Failed to write status file",
                 {Str("file", path_), Str("error", err.text())});
  } else if (logger != nullptr && err.ok() && was_failing) {
    logger->Info("Status file written again", {Str("file", path_)});
  }
  return err;
}

}  // namespace vorn
