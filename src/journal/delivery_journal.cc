#include "journal/delivery_journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace vorn {

namespace {

using Outcome = DeliveryJournal::Outcome;

constexpr char kJournalName[] = "delivery.journal";
// A new journal is written under this name until its first Flush, so that a
// crash during the first start leaves no journal that lacks the baseline.
constexpr char kStagingName[] = "delivery.journal.new";
constexpr char kRewriteName[] = "delivery.journal.tmp";
constexpr char kHeader[] =
    "# vorn-connect delivery journal: outcome dev ino size mtime_ns path "
    "crc32\n";
constexpr size_t kIoChunk = 64 * 1024;
// A disk that refused a batch is not asked again at the batch rate.
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

constexpr std::pair<Outcome, std::string_view> kOutcomeNames[] = {
    {Outcome::kDelivered, "delivered"}, {Outcome::kGivenUp, "given-up"},
    {Outcome::kSeen, "seen"},           {Outcome::kRetry, "retry"},
    {Outcome::kRefused, "refused"},
};

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [o, name] : kOutcomeNames) {
    if (o == outcome) return name;
  }
  return "?";
}

bool ParseOutcome(std::string_view text, Outcome* outcome) {
  for (const auto& [o, name] : kOutcomeNames) {
    if (name == text) {
      *outcome = o;
      return true;
    }
  }
  return false;
}

// Only what would break the line or the quotes is escaped, so any byte
// string, valid UTF-8 or not, reads back exactly; other controls are written
// \u00XX.
constexpr std::pair<char, char> kEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
constexpr char kHex[] = "0123456789abcdef";

void AppendQuotedPath(std::string* out, std::string_view path) {
  out->push_back('"');
  for (unsigned char c : path) {
    auto e = std::find_if(
        std::begin(kEscapes), std::end(kEscapes),
        [c](const auto& p) { return p.first == static_cast<char>(c); });
    if (e != std::end(kEscapes)) {
      out->push_back('\\');
      out->push_back(e->second);
    } else if (c < 0x20 || c == 0x7F) {
      *out += "\\u00";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

bool UnquotePath(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out->clear();
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= q.size()) return false;
    auto e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                          [&](const auto& p) { return p.second == q[i]; });
    if (e != std::end(kEscapes)) {
      out->push_back(e->first);
      continue;
    }
    unsigned byte = 0;
    if (q.substr(i, 3) != "u00" || i + 5 > q.size()) return false;
    auto [end, ec] =
        std::from_chars(q.data() + i + 3, q.data() + i + 5, byte, 16);
    if (ec != std::errc() || end != q.data() + i + 5) return false;
    out->push_back(static_cast<char>(byte));
    i += 4;
  }
  return true;
}

template <typename T>
void AppendNumber(std::string* out, T n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, end);
  out->push_back(' ');
}

template <typename T>
bool TakeNumber(std::string_view* rest, T* n) {
  size_t space = rest->find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  auto [end, ec] = std::from_chars(rest->data(), rest->data() + space, *n);
  if (ec != std::errc() || end != rest->data() + space) return false;
  rest->remove_prefix(space + 1);
  return true;
}

// The salt and the digest, in hexadecimal: the only bytes a credential
// token holds.
bool IsCredentialToken(std::string_view t) {
  return t.size() == 32 + 1 + 64 && t[32] == '.' &&
         std::all_of(t.begin(), t.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void AppendRecord(std::string* out, std::string_view path,
                  const FileIdentity& id, Outcome outcome,
                  const DeliveryJournal::Retry* retry = nullptr,
                  std::string_view credential = {}) {
  size_t start = out->size();
  *out += OutcomeName(outcome);
  out->push_back(' ');
  if (outcome == Outcome::kRetry) {
    DeliveryJournal::Retry none;
    if (retry == nullptr) retry = &none;
    AppendNumber(out, retry->round);
    AppendNumber(out, retry->first_ns);
    AppendNumber(out, retry->due_ns);
    AppendNumber(out,
                 retry->elapsed_ns >= 0
                     ? retry->elapsed_ns
                     : std::max<int64_t>(0, retry->due_ns - retry->first_ns));
  } else if (outcome == Outcome::kRefused) {
    *out += credential;
    out->push_back(' ');
  }
  AppendNumber(out, id.dev);
  AppendNumber(out, id.ino);
  AppendNumber(out, id.size);
  AppendNumber(out, id.mtime_ns);
  AppendQuotedPath(out, path);
  char crc[16];
  int n = snprintf(crc, sizeof crc, " %08x\n",
                   Crc32(std::string_view(*out).substr(start)));
  out->append(crc, n);
}

struct ParsedRecord {
  Outcome outcome;
  DeliveryJournal::Retry retry;  // for kRetry
  std::string credential;        // for kRefused
  FileIdentity id;
  std::string path;
  std::string_view line;  // the record as stored, line feed included
};

// line excludes its line feed.
bool ParseRecord(std::string_view line, ParsedRecord* r) {
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos || line.size() - space != 9) return false;
  uint32_t crc = 0;
  auto [end, ec] = std::from_chars(line.data() + space + 1,
                                   line.data() + line.size(), crc, 16);
  if (ec != std::errc() || end != line.data() + line.size()) return false;
  std::string_view body = line.substr(0, space);
  if (Crc32(body) != crc) return false;
  size_t word = body.find(' ');
  if (word == std::string_view::npos ||
      !ParseOutcome(body.substr(0, word), &r->outcome)) {
    return false;
  }
  std::string_view rest = body.substr(word + 1);
  r->retry = DeliveryJournal::Retry();
  r->credential.clear();
  if (r->outcome == Outcome::kRetry) {
    if (!(TakeNumber(&rest, &r->retry.round) &&
          TakeNumber(&rest, &r->retry.first_ns) &&
          TakeNumber(&rest, &r->retry.due_ns))) {
      return false;
    }
    // Five numbers before the path since elapsed_ns came, four before.
    std::string_view numbers = rest.substr(0, rest.find('"'));
    if (std::count(numbers.begin(), numbers.end(), ' ') == 5 &&
        !(TakeNumber(&rest, &r->retry.elapsed_ns) &&
          r->retry.elapsed_ns >= 0)) {
      return false;
    }
  } else if (r->outcome == Outcome::kRefused) {
    size_t end = rest.find(' ');
    if (end == std::string_view::npos ||
        !IsCredentialToken(rest.substr(0, end))) {
      return false;
    }
    r->credential = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return TakeNumber(&rest, &r->id.dev) && TakeNumber(&rest, &r->id.ino) &&
         TakeNumber(&rest, &r->id.size) && TakeNumber(&rest, &r->id.mtime_ns) &&
         UnquotePath(rest, &r->path);
}

// Calls on_record for every whole, intact record of fd, from offset 0 on.
// A final piece without a line feed is a write cut short and is ignored;
// other lines that do not check out are counted in *damaged.
template <typename F>
Error ScanRecords(int fd, const std::string& name, uint64_t* damaged,
                  F&& on_record) {
  std::string buf;
  ParsedRecord record;
  off_t offset = 0;
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kIoChunk);
    ssize_t n = pread(fd, buf.data() + old, kIoChunk, offset);
    if (n < 0 && errno == EINTR) {
      buf.resize(old);
      continue;
    }
    if (n < 0) return Error::FromErrno("read", name, errno);
    buf.resize(old + n);
    offset += n;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line[0] == '#') continue;
      if (ParseRecord(line, &record)) {
        record.line = std::string_view(buf.data() + start, nl + 1 - start);
        on_record(record);
      } else if (damaged != nullptr) {
        ++*damaged;
      }
    }
    buf.erase(0, start);
    if (n == 0) return Error();
  }
}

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

size_t DeliveryJournal::IdentityHash::operator()(
    const FileIdentity& id) const noexcept {
  uint64_t h = id.ino * 0x9E3779B97F4A7C15ull;
  h ^= (id.dev + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
  h ^= (static_cast<uint64_t>(id.size) + (h << 6) + (h >> 2));
  return static_cast<size_t>(h ^ (h >> 32));
}

bool DeliveryJournal::IdentityEq::operator()(
    const FileIdentity& a, const FileIdentity& b) const noexcept {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns;
}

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
    if (Error err = PWriteAll(j.file_fd_.get(), kHeader, 0, j.path_); !err.ok())
      return err;
    j.file_size_ = sizeof kHeader - 1;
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

bool DeliveryJournal::HasRecord(const FileIdentity& id) const {
  MutexLock lock(mu_);
  return map_.count(id) != 0;
}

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
    if (o.dev == id.dev && o.ino == id.ino && o.size == id.size &&
        (last == nullptr || b->second.seq > last->seq)) {
      last = &b->second;
    }
  }
  return last != nullptr && last->outcome == Outcome::kDelivered;
}

void DeliveryJournal::SetSlotLocked(std::string_view path,
                                    const FileIdentity& id, Outcome outcome,
                                    const Retry* retry,
                                    std::string_view credential) {
  Slot& slot = map_[id];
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

void DeliveryJournal::EraseSlotLocked(Map::iterator it) {
  const FileIdentity id = it->first;
  retries_.erase(id);
  refused_.erase(id);
  map_.erase(it);
}

void DeliveryJournal::Record(std::string_view path, const FileIdentity& id,
                             Outcome outcome) {
  if (outcome == Outcome::kRetry) {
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
  AppendRecord(&line, path, id, outcome, retry, credential);
  bool wake;
  {
    MutexLock lock(mu_);
    SetSlotLocked(path, id, outcome, retry, credential);
    wake = pending_.empty();
    pending_ += line;
    ++pending_records_;
  }
  if (wake) cv_.notify_one();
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

DeliveryJournal::Stats DeliveryJournal::stats() const {
  Stats s;
  {
    MutexLock lock(mu_);
    s.live = map_.size();
  }
  s.syncs = syncs_.load();
  s.compactions = compactions_.load();
  return s;
}

void DeliveryJournal::SyncCounted(int fd, Error* err, const std::string& what) {
  ++syncs_;
  if (fdatasync(fd) != 0 && err->ok())
    *err = Error::FromErrno("sync", what, errno);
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
    if (!failing_ && logger != nullptr) {
      logger->Error("Failed to write delivery journal",
                    {Str("file", path_), Str("error", err.text())});
    }
    failing_ = true;
    return err;
  }
  failing_ = false;
  file_size_ += batch.size();
  file_records_ += records;
  written_seq_ = seq;
  if (Error lost = RewriteIfDeletedLocked(); !lost.ok()) {
    // Tried again at every batch, told once.
    if (!rewrite_failing_ && logger != nullptr) {
      logger->Error("Failed to write delivery journal",
                    {Str("file", path_), Str("error", lost.text())});
    }
    rewrite_failing_ = true;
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
  std::string buf = kHeader;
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
            !IdentityEq()(IdentityFromStat(st), r.id)) {
          return;
        }
        {
          MutexLock lock(mu_);
          auto it = map_.find(r.id);
          if (it != map_.end()) it->second.kept_pass = pass;
        }
        buf.append(r.line);
        ++kept;
        if (buf.size() >= kIoChunk) {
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
  MutexLock lock(mu_);
  for (;;) {
    while (!stop_ && pending_.empty()) cv_.wait(lock.Native());
    if (stop_) return;
    // Records that arrive meanwhile join this batch.
    while (!stop_ && std::chrono::steady_clock::now() < next_batch_) {
      cv_.wait_until(lock.Native(), next_batch_);
    }
    if (stop_) return;
    lock.Unlock();
    {
      MutexLock io(io_mu_);
      // A failure is logged by the write and keeps the batch for the next.
      (void)WritePendingLocked();
    }
    lock.Lock();
  }
}

std::string CredentialToken(std::string_view api_url, std::string_view api_key,
                            std::string_view salt) {
  char fresh[16];
  if (salt.empty()) {
    for (size_t i = 0; i < sizeof fresh; i += 4) {
      uint32_t r = RandomUint32();
      std::memcpy(fresh + i, &r, 4);
    }
    salt = std::string_view(fresh, sizeof fresh);
  }
  Sha256 h;
  h.Update(salt);
  char len[8];
  for (int i = 0; i < 8; ++i) {
    len[i] = static_cast<char>(static_cast<uint64_t>(api_url.size()) >>
                               (56 - 8 * i));
  }
  h.Update(std::string_view(len, sizeof len));
  h.Update(api_url);
  h.Update(api_key);
  Sha256::Digest d = h.Final();
  return HexText(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()) +
         "." + HexText(d.data(), d.size());
}

bool CredentialMatches(std::string_view token, std::string_view api_url,
                       std::string_view api_key) {
  if (!IsCredentialToken(token)) return false;
  std::string salt;
  for (size_t i = 0; i < 32; i += 2) {
    unsigned byte = 0;
    std::from_chars(token.data() + i, token.data() + i + 2, byte, 16);
    salt.push_back(static_cast<char>(byte));
  }
  return CredentialToken(api_url, api_key, salt) == token;
}

Result<std::vector<FoundFile>> ListDirFiles(const std::string& dir,
                                            const std::string& ext) {
  const std::string clean = CleanPath(dir);
  UniqueFd fd(open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", clean, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(fd.get()), closedir);
  if (!d) return Error::FromErrno("open", clean, errno);
  fd.release();  // closedir closes it
  std::vector<FoundFile> found;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno("read", clean, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (ToLowerASCII(FileExtension(name)) != ext) continue;
    struct stat st;
    // A file that went away meanwhile has nothing left to send.
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    found.push_back(
        FoundFile{clean + "/" + std::string(name), IdentityFromStat(st)});
  }
  std::sort(
      found.begin(), found.end(),
      [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  return found;
}

Result<std::vector<FoundFile>> FilesToCatchUp(const DeliveryJournal& journal,
                                              const std::string& dir,
                                              const std::string& ext) {
  Result<std::vector<FoundFile>> files = ListDirFiles(dir, ext);
  if (!files.ok()) return files;
  std::vector<FoundFile>& v = *files;
  v.erase(std::remove_if(
              v.begin(), v.end(),
              [&](const FoundFile& f) { return journal.HasRecord(f.id); }),
          v.end());
  return files;
}

Result<size_t> RecordBaseline(DeliveryJournal& journal, const std::string& dir,
                              const std::string& ext) {
  Result<std::vector<FoundFile>> files = ListDirFiles(dir, ext);
  if (!files.ok()) return files.error();
  for (const FoundFile& f : *files) {
    journal.Record(f.path, f.id, DeliveryJournal::Outcome::kSeen);
  }
  return files->size();
}

}  // namespace vorn
