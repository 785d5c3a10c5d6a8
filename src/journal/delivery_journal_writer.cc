// The delivery journal's file: Open and the reading of the file, the writer
// thread and its batches, the rewrite (compaction), the rewrite of a file
// deleted meanwhile, and the naming of a new journal. io_mu_ guards the file
// and is taken before mu_, the index's lock, when both are held. The writer
// thread runs this code, and the daemon's main thread at Open, Flush and the
// destructor.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "journal/delivery_journal.h"
#include "journal/journal_record.h"

namespace vorn {

namespace {

using Outcome = DeliveryJournal::Outcome;

constexpr char kJournalName[] = "delivery.journal";
// A new journal is written under this name until its first Flush, so that a
// crash during the first start leaves no journal that lacks the baseline.
constexpr char kStagingName[] = "delivery.journal.new";
constexpr char kRewriteName[] = "delivery.journal.tmp";
// A disk that refused a batch is not asked again at the batch rate.
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

Error PWriteAll(int fd, std::string_view data, uint64_t offset,
                const std::string& name) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", name, errno);
    data.remove_prefix(n);
    offset += n;
  }
  return Error();
}

}  // namespace

DeliveryJournal::DeliveryJournal(std::string dir, UniqueFd dir_fd,
                                 const Options& options)
    : dir_(std::move(dir)),
      path_(JoinPath(dir_, kJournalName)),
      options_(options),
      dir_fd_(std::move(dir_fd)) {}

Result<DeliveryJournal::Opened> DeliveryJournal::Open(
    const std::string& state_dir, const Options& options) {
  if (Error err = EnsureDir(state_dir); !err.ok()) return err;
  UniqueFd dir_fd(open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return Error::FromErrno("open", state_dir, errno);
  if (flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error("lock " + state_dir +
                   ": the journal is in use by another process");
    }
    return Error::FromErrno("lock", state_dir, errno);
  }
  Opened opened;
  opened.journal.reset(
      new DeliveryJournal(state_dir, std::move(dir_fd), options));
  DeliveryJournal& j = *opened.journal;
  const int dfd = j.dir_fd_.get();
  // Leftovers of a crash: a rewrite that never got its name, or a first
  // start that never flushed (its baseline is taken again).
  unlinkat(dfd, kRewriteName, 0);
  unlinkat(dfd, kStagingName, 0);

  MutexLock io(j.io_mu_);
  UniqueFd fd(openat(dfd, kJournalName, O_RDWR | O_CLOEXEC));
  if (fd.get() >= 0) {
    opened.existed = true;
    j.named_ = true;
    j.file_fd_ = std::move(fd);
    uint64_t damaged = 0;
    if (Error err = j.LoadLocked(j.file_fd_.get(), &damaged); !err.ok())
      return err;
    if (damaged > 0 && logger != nullptr) {
      logger->Warn("Skipped damaged delivery journal records",
                   {Str("file", j.path_), Int("count", damaged)});
    }
    if (Error err = j.CompactLocked(); !err.ok()) return err;
  } else if (errno == ENOENT) {
    j.file_fd_ = UniqueFd(openat(dfd, kStagingName,
                                 O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (j.file_fd_.get() < 0) return Error::FromErrno("open", j.path_, errno);
    if (Error err = PWriteAll(j.file_fd_.get(), kJournalHeader, 0, j.path_);
        !err.ok())
      return err;
    j.file_size_ = sizeof kJournalHeader - 1;
  } else {
    return Error::FromErrno("open", j.path_, errno);
  }
  j.writer_ = std::thread([&j] { j.WriterLoop(); });
  return opened;
}

DeliveryJournal::~DeliveryJournal() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  // No commit here: a new journal whose owner never flushed it is not to be
  // trusted with a baseline. A failed write has been logged by itself.
  MutexLock io(io_mu_);
  (void)WritePendingLocked();
}

Error DeliveryJournal::LoadLocked(int fd, uint64_t* damaged) {
  MutexLock lock(mu_);
  Error err = ScanRecords(fd, path_, damaged, [&](const ParsedRecord& r) {
    // Called by ScanRecords, inside this function's locks.
    mu_.AssertHeld();
    io_mu_.AssertHeld();
    SetSlotLocked(r.path, r.id, r.outcome, &r.retry, r.credential);
    ++file_records_;
  });
  written_seq_ = seq_;
  return err;
}

Error DeliveryJournal::Flush() {
  MutexLock io(io_mu_);
  if (Error err = WritePendingLocked(); !err.ok()) return err;
  if (Error err = RewriteIfDeletedLocked(); !err.ok()) return err;
  return CommitLocked();
}

Error DeliveryJournal::RewriteIfDeletedLocked() {
  if (!named_) return Error();
  struct stat st;
  if (fstat(file_fd_.get(), &st) != 0 || st.st_nlink > 0) return Error();
  if (!deleted_noticed_ && logger != nullptr) {
    logger->Warn(
        "Delivery journal was deleted while running; writing it anew from "
        "memory",
        {Str("file", path_)});
  }
  deleted_noticed_ = true;
  struct stat dst;
  if (fstat(dir_fd_.get(), &dst) == 0 && dst.st_nlink == 0) {
    if (Error err = EnsureDir(dir_); !err.ok()) return err;
    UniqueFd dir_fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return Error::FromErrno("open", dir_, errno);
    if (flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return Error::FromErrno("lock", dir_, errno);
    }
    dir_fd_ = std::move(dir_fd);
  }
  // The descriptor still reads every record; the rewrite gives them a name.
  if (Error err = CompactLocked(); !err.ok()) return err;
  deleted_noticed_ = false;
  if (logger != nullptr) {
    logger->Info("Delivery journal written anew",
                 {Str("file", path_), Int("records", file_records_)});
  }
  return Error();
}

void DeliveryJournal::SyncCounted(int fd, Error* err, const std::string& what) {
  ++syncs_;
  if (fdatasync(fd) != 0 && err->ok())
    *err = Error::FromErrno("sync", what, errno);
}

void DeliveryJournal::TellFailureOnce(const Error& err, bool* told) {
  if (!*told && logger != nullptr) {
    logger->Error("Failed to write delivery journal",
                  {Str("file", path_), Str("error", err.text())});
  }
  *told = true;
}

Error DeliveryJournal::WritePendingLocked() {
  std::string batch;
  size_t records;
  uint64_t seq;
  {
    MutexLock lock(mu_);
    batch.swap(pending_);
    records = pending_records_;
    pending_records_ = 0;
    seq = seq_;
  }
  if (batch.empty()) return Error();
  Error err = PWriteAll(file_fd_.get(), batch, file_size_, path_);
  if (err.ok()) SyncCounted(file_fd_.get(), &err, path_);
  {
    MutexLock lock(mu_);
    next_batch_ =
        std::chrono::steady_clock::now() +
        (!err.ok() ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                         kRetryAfterFailure)
                   : options_.batch_interval);
  }
  if (!err.ok()) {
    // Cut off what part of the batch got out, so that its retry does not
    // follow a torn line, and keep the batch for that retry.
    if (ftruncate(file_fd_.get(), file_size_) != 0) {
      // The torn piece stays; it is skipped as a damaged line on reading.
    }
    {
      MutexLock lock(mu_);
      pending_.insert(0, batch);
      pending_records_ += records;
    }
    TellFailureOnce(err, &failing_);
    return err;
  }
  failing_ = false;
  file_size_ += batch.size();
  file_records_ += records;
  written_seq_ = seq;
  if (Error lost = RewriteIfDeletedLocked(); !lost.ok()) {
    // Tried again at every batch, told once.
    TellFailureOnce(lost, &rewrite_failing_);
    return lost;
  }
  rewrite_failing_ = false;
  if (file_records_ >= std::max<uint64_t>(options_.compact_min_records,
                                          2 * compacted_records_)) {
    if (Error c = CompactLocked(); !c.ok()) {
      if (logger != nullptr) {
        logger->Error("Failed to compact delivery journal",
                      {Str("file", path_), Str("error", c.text())});
      }
      // Not again before the file has doubled once more.
      compacted_records_ = file_records_;
    }
  }
  return Error();
}

Error DeliveryJournal::CompactLocked() {
  const char* name = named_ ? kJournalName : kStagingName;
  const int dfd = dir_fd_.get();
  const uint64_t boundary = written_seq_;
  uint8_t pass;
  {
    MutexLock lock(mu_);
    // 0 is what a new slot holds.
    if (++pass_ == 0) ++pass_;
    pass = pass_;
  }
  UniqueFd out(
      openat(dfd, kRewriteName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return Error::FromErrno("open", path_, errno);
  std::string buf = kJournalHeader;
  uint64_t out_size = 0, kept = 0;
  Error err;
  Error scan =
      ScanRecords(file_fd_.get(), path_, nullptr, [&](const ParsedRecord& r) {
        if (!err.ok()) return;
        {
          // Only the record that set the slot, once: older outcomes and
          // repeats are dropped.
          MutexLock lock(mu_);
          auto it = map_.find(r.id);
          if (it == map_.end() || it->second.outcome != r.outcome ||
              it->second.round != r.retry.round ||
              it->second.kept_pass == pass) {
            return;
          }
          if (r.outcome == Outcome::kRefused) {
            auto refused = refused_.find(r.id);
            if (refused == refused_.end() ||
                refused->second.credential != r.credential) {
              return;
            }
          }
        }
        // The disk is read without the lock, so Record never waits for it.
        struct stat st;
        if (lstat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !(IdentityFromStat(st) == r.id)) {
          return;
        }
        {
          MutexLock lock(mu_);
          auto it = map_.find(r.id);
          if (it != map_.end()) it->second.kept_pass = pass;
        }
        buf.append(r.line);
        ++kept;
        if (buf.size() >= kJournalIoChunk) {
          err = PWriteAll(out.get(), buf, out_size, path_);
          out_size += buf.size();
          buf.clear();
        }
      });
  if (err.ok()) err = scan;
  if (err.ok()) err = PWriteAll(out.get(), buf, out_size, path_);
  out_size += buf.size();
  if (err.ok()) SyncCounted(out.get(), &err, path_);
  if (err.ok() && renameat(dfd, kRewriteName, dfd, name) != 0) {
    err = Error::FromErrno("rename", path_, errno);
  }
  if (!err.ok()) {
    unlinkat(dfd, kRewriteName, 0);
    return err;
  }
  // From the rename on, the new file is the journal whatever happens next.
  file_fd_ = std::move(out);
  file_size_ = out_size;
  file_records_ = compacted_records_ = kept;
  ++compactions_;
  {
    MutexLock lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second.seq <= boundary && it->second.kept_pass != pass) {
        auto next = std::next(it);
        EraseSlotLocked(it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  ++syncs_;
  if (fsync(dfd) != 0) return Error::FromErrno("sync", dir_, errno);
  return Error();
}

Error DeliveryJournal::CommitLocked() {
  if (named_) return Error();
  const int dfd = dir_fd_.get();
  if (renameat(dfd, kStagingName, dfd, kJournalName) != 0) {
    return Error::FromErrno("rename", path_, errno);
  }
  named_ = true;
  ++syncs_;
  if (fsync(dfd) != 0) return Error::FromErrno("sync", dir_, errno);
  return Error();
}

void DeliveryJournal::WriterLoop() {
  pthread_setname_np(pthread_self(), "journal-writer");  // for ps and top -H
  MutexLock lock(mu_);
  for (;;) {
    // The next batch's time comes first: records that arrive meanwhile join
    // it and wake nobody, so a steady flow costs one wake-up per batch. With
    // none queued by then the writer sleeps until a record wakes it.
    while (!stop_ && std::chrono::steady_clock::now() < next_batch_) {
      cv_.wait_until(lock.Native(), next_batch_);
    }
    writer_idle_ = true;
    while (!stop_ && pending_.empty()) cv_.wait(lock.Native());
    writer_idle_ = false;
    if (stop_) return;
    // A Flush meanwhile set the next batch's time anew.
    if (std::chrono::steady_clock::now() < next_batch_) continue;
    lock.Unlock();
    {
      MutexLock io(io_mu_);
      // A failure is logged by the write and keeps the batch for the next.
      (void)WritePendingLocked();
    }
    lock.Lock();
  }
}

}  // namespace vorn
