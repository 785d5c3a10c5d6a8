/*
 * Keeps one map entry per pending path with three holds on it: the settling flag, the waiting flag
 * and the task count. Seen, Started and MarkWaiting create and date a missing entry, while Ended
 * and StopWaiting lift a hold and erase the entry with the last one. Changed runs after the lock's
 * block has closed, so the callback may call Summarize without deadlock.
 */
#include "daemon/pending_files.h"

namespace vorn {

void PendingFiles::MaybeEraseLocked(
    std::unordered_map<std::string, Entry>::iterator it) {
  const Entry& e = it->second;
  if (!e.settling && !e.waiting && e.tasks <= 0) files_.erase(it);
}

void PendingFiles::Seen(const std::string& path) {
  {
    MutexLock lock(mu_);
    auto [it, added] = files_.try_emplace(path);
    if (added) it->second.first_seen = std::chrono::system_clock::now();
    // Already settling: nothing changes, so the callback is not run.
    if (!added && it->second.settling) return;
    it->second.settling = true;
  }
  Changed();
}

void PendingFiles::Started(const std::string& path) {
  {
    MutexLock lock(mu_);
    auto [it, added] = files_.try_emplace(path);
    if (added) it->second.first_seen = std::chrono::system_clock::now();
    // The task takes over from both holds. An event during the upload sets settling again, which
    // keeps the entry after Ended.
    it->second.settling = false;
    it->second.waiting = false;
    ++it->second.tasks;
  }
  Changed();
}

void PendingFiles::Ended(const std::string& path, bool waiting) {
  {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return;
    if (it->second.tasks > 0) --it->second.tasks;
    // Set before the erase check, or the end of the last task would drop a file that still has a
    // round due.
    if (waiting) it->second.waiting = true;
    MaybeEraseLocked(it);
  }
  Changed();
}

void PendingFiles::MarkWaiting(const std::string& path) {
  {
    MutexLock lock(mu_);
    auto [it, added] = files_.try_emplace(path);
    if (added) it->second.first_seen = std::chrono::system_clock::now();
    it->second.waiting = true;
  }
  Changed();
}

void PendingFiles::StopWaiting(const std::string& path) {
  {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end() || !it->second.waiting) return;
    it->second.waiting = false;
    MaybeEraseLocked(it);
  }
  Changed();
}

void PendingFiles::SeenBy(const std::string& path, int64_t wall_ns) {
  const Time t(std::chrono::duration_cast<Time::duration>(
      std::chrono::nanoseconds(wall_ns)));
  {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end() || it->second.first_seen <= t) return;
    it->second.first_seen = t;
  }
  Changed();
}

bool PendingFiles::Contains(const std::string& path) const {
  MutexLock lock(mu_);
  return files_.count(path) != 0;
}

bool PendingFiles::Busy(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = files_.find(path);
  // Waiting for a round alone does not make a path busy.
  return it != files_.end() && (it->second.settling || it->second.tasks > 0);
}

PendingFiles::Summary PendingFiles::Summarize() const {
  MutexLock lock(mu_);
  Summary s;
  s.count = files_.size();
  for (const auto& [path, e] : files_) {
    if (e.waiting) ++s.waiting;
    if (!s.oldest || e.first_seen < *s.oldest) s.oldest = e.first_seen;
  }
  return s;
}

}  // namespace vorn
