// The delivery journal's index in memory: the last record of every identity
// known, from the file read at Open and from what Record was told since,
// answered without the disk. mu_ guards it; any thread. The file and its
// writer thread are in delivery_journal_writer.cc.
#include "journal/delivery_journal.h"

#include "journal/journal_record.h"

namespace vorn {

using Outcome = DeliveryJournal::Outcome;

// The hash must go on ignoring the modification time: ShowsDelivered looks for a file's other
// versions in a single bucket.
size_t DeliveryJournal::IdentityHash::operator()(
    const FileIdentity& id) const noexcept {
  uint64_t h = id.ino * 0x9E3779B97F4A7C15ull;
  h ^= (id.dev + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
  h ^= (static_cast<uint64_t>(id.size) + (h << 6) + (h >> 2));
  return static_cast<size_t>(h ^ (h >> 32));
}

bool DeliveryJournal::HasRecord(const FileIdentity& id) const {
  MutexLock lock(mu_);
  return map_.count(id) != 0;
}

// An exact record decides alone, so a version given up is not reported delivered because an older
// one was. Otherwise the highest seq among the same file's versions decides: delivered at seq 5
// and retry at seq 9 gives false.
bool DeliveryJournal::ShowsDelivered(const FileIdentity& id) const {
  MutexLock lock(mu_);
  auto it = map_.find(id);
  if (it != map_.end()) return it->second.outcome == Outcome::kDelivered;
  // The versions of this file that differ only in their times share id's
  // bucket; the last one recorded tells.
  const Slot* last = nullptr;
  const size_t bucket = map_.bucket(id);
  for (auto b = map_.begin(bucket); b != map_.end(bucket); ++b) {
    const FileIdentity& o = b->first;
    // Unrelated files can land in the same bucket, so the three fields are compared again.
    if (o.dev == id.dev && o.ino == id.ino && o.size == id.size &&
        (last == nullptr || b->second.seq > last->seq)) {
      last = &b->second;
    }
  }
  return last != nullptr && last->outcome == Outcome::kDelivered;
}

// Keeps the three maps in step: an identity has an entry in retries_ or refused_ only while its
// slot has that outcome, and so never in both. A delivery after a retry therefore also ends the
// retry.
void DeliveryJournal::SetSlotLocked(std::string_view path,
                                    const FileIdentity& id, Outcome outcome,
                                    const Retry* retry,
                                    std::string_view credential) {
  Slot& slot = map_[id];
  // Recording an identity again moves it to the newest seq.
  slot.seq = ++seq_;
  slot.outcome = outcome;
  slot.round = 0;
  if (outcome == Outcome::kRetry && retry != nullptr) {
    slot.round = retry->round;
    retries_[id] = RetryEntry{std::string(path), id, *retry};
  } else {
    retries_.erase(id);
  }
  if (outcome == Outcome::kRefused) {
    refused_[id] = RefusedEntry{std::string(path), id, std::string(credential)};
  } else {
    refused_.erase(id);
  }
}

// The iterator is invalid on return, so a caller walking map_ must take the next one first.
void DeliveryJournal::EraseSlotLocked(Map::iterator it) {
  const FileIdentity id = it->first;
  retries_.erase(id);
  refused_.erase(id);
  map_.erase(it);
}

void DeliveryJournal::Record(std::string_view path, const FileIdentity& id,
                             Outcome outcome) {
  if (outcome == Outcome::kRetry) {
    // The default Retry has round 0, zero times and elapsed_ns -1; passing it still creates the
    // entry that Retries returns.
    RecordRetry(path, id, Retry());
    return;
  }
  // A refusal without its credential is final for good.
  if (outcome == Outcome::kRefused) outcome = Outcome::kGivenUp;
  Append(path, id, outcome, nullptr);
}

void DeliveryJournal::RecordRefused(std::string_view path,
                                    const FileIdentity& id,
                                    std::string_view credential) {
  Append(path, id, Outcome::kRefused, nullptr, credential);
}

void DeliveryJournal::RecordRetry(std::string_view path, const FileIdentity& id,
                                  const Retry& retry) {
  Append(path, id, Outcome::kRetry, &retry);
}

// Returns copies, so the caller can work on them without the lock; their order is unspecified.
std::vector<DeliveryJournal::RefusedEntry> DeliveryJournal::Refusals() const {
  MutexLock lock(mu_);
  std::vector<RefusedEntry> out;
  out.reserve(refused_.size());
  for (const auto& [id, e] : refused_) out.push_back(e);
  return out;
}

std::vector<DeliveryJournal::RetryEntry> DeliveryJournal::Retries() const {
  MutexLock lock(mu_);
  std::vector<RetryEntry> out;
  out.reserve(retries_.size());
  for (const auto& [id, e] : retries_) out.push_back(e);
  return out;
}

DeliveryJournal::Counts DeliveryJournal::Tally() const {
  MutexLock lock(mu_);
  Counts c;
  // Seen and retry slots count in neither figure, so the two sums can be less than the size of
  // map_.
  for (const auto& [id, slot] : map_) {
    if (slot.outcome == Outcome::kDelivered) ++c.delivered;
    if (slot.outcome == Outcome::kGivenUp ||
        slot.outcome == Outcome::kRefused) {
      ++c.given_up;
    }
  }
  return c;
}

void DeliveryJournal::Append(std::string_view path, const FileIdentity& id,
                             Outcome outcome, const Retry* retry,
                             std::string_view credential) {
  std::string line;
  // Formatting needs no shared state, so it is done before the lock to keep the locked part short.
  AppendRecord(&line, path, id, outcome, retry, credential);
  bool wake;
  {
    MutexLock lock(mu_);
    // The slot and the queued line change under one lock, so lines queue in seq order and the last
    // line for an identity agrees with its slot.
    SetSlotLocked(path, id, outcome, retry, credential);
    // Must be read before the line is added. Of two quick records to an idle writer, only the
    // first finds pending_ empty and notifies.
    wake = writer_idle_ && pending_.empty();
    pending_ += line;
    ++pending_records_;
  }
  // Notifying after the unlock spares the woken thread a wait for mu_.
  if (wake) cv_.notify_one();
}

DeliveryJournal::Stats DeliveryJournal::stats() const {
  Stats s;
  {
    MutexLock lock(mu_);
    s.live = map_.size();
  }
  // The counters are atomics read outside the lock, so they may be slightly newer than live.
  s.syncs = syncs_.load();
  s.compactions = compactions_.load();
  return s;
}

}  // namespace vorn
