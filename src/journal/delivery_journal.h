// The delivery journal: which versions of which files the daemon has
// finished with, kept in state_dir so that a restart, a crash or a power cut
// neither loses an incident nor sends old ones again.
//
// File: <state_dir>/delivery.journal, UTF-8 text, one record per line:
//
//   <outcome> <dev> <ino> <size> <mtime_ns> "<path>" <crc32>
//   retry <round> <first_ns> <due_ns> <elapsed_ns> <dev> <ino> <size>
//     <mtime_ns> "<path>" <crc32>                   (one line)
//   refused <credential> <dev> <ino> <size> <mtime_ns> "<path>" <crc32>
//
//   outcome   delivered | given-up | seen (present when the journal began)
//   retry     given up after a transient failure (no answer, 408, 429, 5xx)
//             and waiting for a new round of attempts:
//     round      the last round given up (1 for the first five attempts)
//     first_ns   when it was first given up, wall clock, nanoseconds since
//                1970, decimal
//     due_ns     when its next round is due, the same way
//     elapsed_ns how long its rounds will have lasted when the next is due,
//                counted while the daemon ran on a clock that does not
//                jump, nanoseconds, decimal. Older journals lack it (then it
//                is due_ns - first_ns).
//   refused   given up after an answer 401 or 403; final for the API key and
//             address that got it:
//     credential  <salt>.<digest>: 32 hexadecimal digits of random salt, a
//                 dot, and the SHA-256 of the salt, the API address and the
//                 key (see CredentialToken, credential_token.h), 64
//                 hexadecimal digits. The key itself is never written.
//   dev ino   the file's device and inode numbers, decimal
//   size      its size in bytes, decimal
//   mtime_ns  its modification time, nanoseconds since 1970, decimal
//   path      the path it was read under, in double quotes with JSON
//             escapes for '"', '\' and control characters; other bytes as
//             they are
//   crc32     CRC-32 (IEEE) of everything before the space in front of it,
//             eight lower-case hexadecimal digits
//
// A given-up record is final: that version is not sent again; so is a
// refused record while the key and address stay the same. A program that
// knows no "retry" or "refused", or a retry record with elapsed_ns, skips
// such a line as damaged, which makes the file one to catch up on; every
// other line is the same as before they came.
//
// A line starting with '#' is a comment. Records are only appended, in
// batches; a torn last line is ignored and a damaged line elsewhere is
// skipped with one WARN record. The last record for an identity wins. The
// file is rewritten (compacted) at Open and whenever it has doubled since
// the last rewrite: records whose path no longer holds that identity are
// dropped, and so are repeated records.
//
// A journal file (or the whole state_dir) deleted while the daemon runs is
// noticed at the next batch or Flush (the open file has no name left): one
// WARN record, then the directory is made again when needed and the journal
// is written anew from the deleted file, which the open descriptor still
// reads, so the next start is an ordinary one and not a first start.
//
// Threads: Record and HasRecord may be called from any thread and never
// wait for the disk (the upload engine calls them). One writer thread, owned
// by the journal, writes what Record queued: at once when idle, then at most
// once per batch interval while records keep coming, each batch in one write
// and one fdatasync. After a batch it waits out the interval, then, with
// nothing queued, sleeps without a timeout until a record wakes it.
// Open, Flush and the destructor belong to the daemon's main thread.
//
// Units: the index in memory is delivery_journal.cc; the file, its writer
// thread and the rewrites are delivery_journal_writer.cc; a line of the file
// is written and read by journal_record.h.
#ifndef VORN_JOURNAL_DELIVERY_JOURNAL_H_
#define VORN_JOURNAL_DELIVERY_JOURNAL_H_

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/files.h"
#include "base/thread_annotations.h"

namespace vorn {

class DeliveryJournal {
 public:
  enum class Outcome : uint8_t {
    kDelivered,
    kGivenUp,
    kSeen,
    kRetry,
    kRefused
  };

  // Where the new rounds of a file given up after a transient failure
  // stand. first_ns and due_ns are wall-clock nanoseconds since 1970.
  struct Retry {
    uint32_t round = 0;  // the last round given up
    int64_t first_ns = 0;
    int64_t due_ns = 0;
    // How long the rounds will have lasted at due_ns, on the boot clock;
    // negative when the record did not say (an older journal).
    int64_t elapsed_ns = -1;
  };
  struct RetryEntry {
    std::string path;
    FileIdentity id;
    Retry retry;
  };
  // A version refused with 401 or 403, and the credential token (see
  // CredentialToken) of the key and address that got the refusal.
  struct RefusedEntry {
    std::string path;
    FileIdentity id;
    std::string credential;
  };

  struct Options {
    // Shortest time between two batches while records keep coming; also the
    // most a crash can lose of what Record was told.
    std::chrono::nanoseconds batch_interval = std::chrono::milliseconds(10);
    // The file is not compacted while it holds fewer records than this.
    size_t compact_min_records = 4096;
  };

  // What a daemon start needs to know besides the journal itself.
  struct Opened {
    std::unique_ptr<DeliveryJournal> journal;
    // False on the first start with this state_dir: nothing is known yet,
    // and the files present should be recorded as seen. Such a journal gets
    // its name only at the first Flush, so a crash before it means another
    // first start.
    bool existed = false;
  };

  // Creates state_dir when missing, takes the journal for this process
  // (a second daemon on the same state_dir fails), reads and compacts the
  // file and starts the writer thread. Errors name the file or directory.
  static Result<Opened> Open(const std::string& state_dir,
                             const Options& options);
  static Result<Opened> Open(const std::string& state_dir) {
    return Open(state_dir, Options());
  }

  // Stops the writer thread and writes what is queued (errors are logged).
  // A new journal that was never flushed keeps its staging name.
  ~DeliveryJournal();
  DeliveryJournal(const DeliveryJournal&) = delete;
  DeliveryJournal& operator=(const DeliveryJournal&) = delete;

  // True when a record exists for this identity, whatever its outcome.
  bool HasRecord(const FileIdentity& id) const;
  // True when the journal shows this file delivered: the identity itself,
  // or the same file (device, inode and size) whose last record is a
  // delivery and whose times were changed since (a touch).
  bool ShowsDelivered(const FileIdentity& id) const;

  // Queues a record; it reaches the disk within the batch interval. For
  // kRetry see RecordRetry; kRefused without a credential records kGivenUp
  // (see RecordRefused).
  void Record(std::string_view path, const FileIdentity& id, Outcome outcome);
  // Queues a retry record; the identity counts as finished meanwhile (a
  // catch-up leaves it to the rounds).
  void RecordRetry(std::string_view path, const FileIdentity& id,
                   const Retry& retry);
  // Queues a refused record; credential is a CredentialToken.
  void RecordRefused(std::string_view path, const FileIdentity& id,
                     std::string_view credential);

  // The identities whose last record is a retry, with the path it named.
  std::vector<RetryEntry> Retries() const;
  // The identities whose last record is a refusal.
  std::vector<RefusedEntry> Refusals() const;

  // How many identities are known delivered and given up for good (a retry
  // record, waiting for a new round, is neither).
  struct Counts {
    size_t delivered = 0;
    size_t given_up = 0;
  };
  Counts Tally() const;

  // Writes and syncs everything queued before the call, and names a new
  // journal. Blocks on the disk: main thread only.
  Error Flush();

  // The journal file's path.
  const std::string& path() const { return path_; }

  // Figures for tests and benchmarks.
  struct Stats {
    size_t live = 0;           // identities known
    uint64_t syncs = 0;        // fdatasync/fsync calls on journal files
    uint64_t compactions = 0;  // rewrites, the one at Open included
  };
  Stats stats() const;

 private:
  struct IdentityHash {
    size_t operator()(const FileIdentity& id) const noexcept;
  };
  struct Slot {
    uint64_t seq;  // order of the record that set this slot
    Outcome outcome;
    uint8_t kept_pass;  // the last compaction that found the file in place
    uint32_t round;     // a retry record's round, else 0
  };
  // IdentityHash leaves the modification time out, so that every version
  // of a file that differs only in its times (a touch) is in one bucket.
  using Map = std::unordered_map<FileIdentity, Slot, IdentityHash>;

  DeliveryJournal(std::string dir, UniqueFd dir_fd, const Options& options);

  void Append(std::string_view path, const FileIdentity& id, Outcome outcome,
              const Retry* retry, std::string_view credential = {});

  Error LoadLocked(int fd, uint64_t* damaged) REQUIRES(io_mu_);
  Error WritePendingLocked() REQUIRES(io_mu_);
  Error CompactLocked() REQUIRES(io_mu_);
  Error CommitLocked() REQUIRES(io_mu_);
  Error RewriteIfDeletedLocked() REQUIRES(io_mu_);
  void SyncCounted(int fd, Error* err, const std::string& what);
  // Logs err as a failed write unless *told says the same step's last try
  // was logged already; sets *told. A success of the step clears it.
  void TellFailureOnce(const Error& err, bool* told) REQUIRES(io_mu_);

  void WriterLoop();

  const std::string dir_;
  const std::string path_;
  const Options options_;
  // Locked with flock for the journal's lifetime; replaced (under io_mu_)
  // only when the directory was deleted and is made anew. Not annotated:
  // Open reads it before it takes io_mu_, while no other thread knows the
  // journal.
  UniqueFd dir_fd_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  Map map_ GUARDED_BY(mu_);
  // The retry details of the slots whose outcome is kRetry.
  std::unordered_map<FileIdentity, RetryEntry, IdentityHash> retries_
      GUARDED_BY(mu_);
  // The credential tokens of the slots whose outcome is kRefused.
  std::unordered_map<FileIdentity, RefusedEntry, IdentityHash> refused_
      GUARDED_BY(mu_);
  // Sets id's slot (and its retry or refusal details).
  void SetSlotLocked(std::string_view path, const FileIdentity& id,
                     Outcome outcome, const Retry* retry,
                     std::string_view credential) REQUIRES(mu_);
  // Forgets id's slot and its details; it->first is id.
  void EraseSlotLocked(Map::iterator it) REQUIRES(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  // Formatted records not yet handed to the writer.
  std::string pending_ GUARDED_BY(mu_);
  size_t pending_records_ GUARDED_BY(mu_) = 0;
  uint8_t pass_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  // The writer thread's next batch waits until then; Flush moves it too.
  std::chrono::steady_clock::time_point next_batch_ GUARDED_BY(mu_);
  // True while the writer thread sleeps until a record comes; only then does
  // a record wake it (one waiting for its batch's time is left to sleep).
  bool writer_idle_ GUARDED_BY(mu_) = false;

  // The file, and the members below. Taken before mu_ when both are held:
  // the writer holds the file while it takes the queued records.
  Mutex io_mu_ ACQUIRED_BEFORE(mu_);
  UniqueFd file_fd_ GUARDED_BY(io_mu_);
  // False while the file has its staging name.
  bool named_ GUARDED_BY(io_mu_) = false;
  // Bytes known to be whole records.
  uint64_t file_size_ GUARDED_BY(io_mu_) = 0;
  uint64_t file_records_ GUARDED_BY(io_mu_) = 0;  // records in the file
  // Records right after the last rewrite.
  uint64_t compacted_records_ GUARDED_BY(io_mu_) = 0;
  // Every record up to this seq is in the file.
  uint64_t written_seq_ GUARDED_BY(io_mu_) = 0;
  // The last write failed and was logged.
  bool failing_ GUARDED_BY(io_mu_) = false;
  // The WARN for a deleted file is out.
  bool deleted_noticed_ GUARDED_BY(io_mu_) = false;
  // Its rewrite failed and was logged.
  bool rewrite_failing_ GUARDED_BY(io_mu_) = false;

  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> compactions_{0};

  std::thread writer_;
};

}  // namespace vorn

#endif  // VORN_JOURNAL_DELIVERY_JOURNAL_H_
