// The delivery journal: its file format, what survives a crash, compaction,
// batching, memory, and the catch-up listing.
#include "journal/delivery_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "journal/credential_token.h"
#include "journal/dir_listing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vorn {
namespace {

using testing::ListDir;
using testing::LogCapture;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using Outcome = DeliveryJournal::Outcome;
using Options = DeliveryJournal::Options;

FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return IdentityFromStat(st);
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadText(path);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    if (text[start] != '#') lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeliveryJournal> Open(const Options& options = {},
                                        bool* existed = nullptr) {
    Result<DeliveryJournal::Opened> opened =
        DeliveryJournal::Open(state_, options);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    if (!opened.ok()) return nullptr;
    if (existed != nullptr) *existed = opened->existed;
    return std::move(opened->journal);
  }
  // A file in the data directory and its identity.
  std::string Make(const std::string& name, const std::string& content = "{}") {
    std::string path = data_ / name;
    WriteText(path, content);
    return path;
  }
  std::string journal_file() const { return state_ + "/delivery.journal"; }

  LogCapture log_;
  TempDir data_;
  TempDir root_;
  const std::string state_ = root_ / "state/dir";
};

TEST_F(JournalTest, RecordsAreLinesAnOperatorCanRead) {
  {
    bool existed = true;
    auto j = Open({}, &existed);
    EXPECT_FALSE(existed);
    j->Record("/home/pi/jsons/1234.json",
              {2049, 12345, 42, 1700000000123456789}, Outcome::kDelivered);
    j->Record("/a \"b\"\\c\nd\x01\xFF", {1, 2, -1, -5}, Outcome::kGivenUp);
    ASSERT_TRUE(j->Flush().ok());
    EXPECT_EQ(ListDir(state_), std::vector<std::string>{"delivery.journal"});
    std::string text = ReadText(journal_file());
    EXPECT_EQ(text.substr(0, 2), "# ");
    EXPECT_EQ(
        Lines(journal_file()),
        (std::vector<std::string>{"delivered 2049 12345 42 1700000000123456789 "
                                  "\"/home/pi/jsons/1234.json\" 9f56255b",
                                  "given-up 1 2 -1 -5 \"/a "
                                  "\\\"b\\\"\\\\c\\nd\\u0001\xFF\" 2891166c"}));
  }
  // Paths of any bytes read back exactly: the file named by a record is
  // found again at compaction.
  std::string odd = Make("we\"ird\\ \n\x01\xFF.json");
  {
    auto j = Open();
    j->Record(odd, IdentityOf(odd), Outcome::kSeen);
  }
  auto j = Open();
  EXPECT_TRUE(j->HasRecord(IdentityOf(odd)));
  EXPECT_EQ(j->stats().live, 1u);
}

TEST_F(JournalTest, AFirstStartBecomesAJournalOnlyWhenFlushed) {
  std::string a = Make("a.json");
  {
    auto j = Open();
    j->Record(a, IdentityOf(a), Outcome::kSeen);
  }  // gone without Flush, as after a crash in the baseline
  bool existed = true;
  {
    auto j = Open({}, &existed);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(j->HasRecord(IdentityOf(a)));
    j->Record(a, IdentityOf(a), Outcome::kSeen);
    ASSERT_TRUE(j->Flush().ok());
  }
  auto j = Open({}, &existed);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
  // Only one daemon at a time uses a state directory.
  Result<DeliveryJournal::Opened> second = DeliveryJournal::Open(state_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "lock " + state_ + ": the journal is in use by another process");
}

TEST_F(JournalTest, TornAndDamagedRecords) {
  std::vector<std::string> files;
  {
    auto j = Open();
    for (int i = 0; i < 5; ++i) {
      files.push_back(Make(std::to_string(i) + ".json", std::string(i, 'x')));
      j->Record(files.back(), IdentityOf(files.back()), Outcome::kDelivered);
    }
    ASSERT_TRUE(j->Flush().ok());
  }
  const std::string intact = ReadText(journal_file());
  auto finished = [&](const DeliveryJournal& j) {
    std::string got;
    for (const std::string& f : files)
      got += j.HasRecord(IdentityOf(f)) ? '1' : '0';
    return got;
  };
  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    std::string finished;
    int warnings;
  } cases[] = {
      {"torn last record",
       [](std::string t) { return t.substr(0, t.size() - 7); }, "11110", 0},
      {"zeros after the last record",
       [](std::string t) { return t + std::string(300, '\0'); }, "11111", 0},
      {"a flipped byte in the middle",
       [](std::string t) {
         size_t second = t.find('\n', t.find('\n', t.find('\n') + 1) + 1);
         t[second - 3] ^= 1;  // in the crc of the second record
         return t;
       },
       "10111", 1},
      {"two lines of garbage in the middle",
       [](std::string t) {
         size_t nl = t.find('\n', t.find('\n') + 1);
         return t.insert(nl + 1, "garbage\ndelivered 1 2 3 4 \"x\" 00000000\n");
       },
       "11111", 1},
  };
  for (const Case& c : cases) {
    WriteText(journal_file(), c.damage(intact));
    int before = log_.Count("Skipped damaged delivery journal records");
    {
      auto j = Open();
      EXPECT_EQ(finished(*j), c.finished) << c.what;
      // Writing on after the damage leaves a file that reads back whole.
      j->Record(files[4], IdentityOf(files[4]), Outcome::kDelivered);
    }
    EXPECT_EQ(log_.Count("Skipped damaged delivery journal records") - before,
              c.warnings)
        << c.what;
    auto j = Open();
    EXPECT_EQ(finished(*j).back(), '1') << c.what;
    EXPECT_EQ(log_.Count("Skipped damaged delivery journal records") - before,
              c.warnings)
        << c.what;
  }
  EXPECT_EQ(log_.Count("\"count\":2"), 1);  // one record, however many lines
}

TEST_F(JournalTest, CompactionKeepsOneLinePerFileStillInPlace) {
  std::string kept = Make("kept.json"), gone = Make("gone.json"),
              changed = Make("changed.json"), moved = Make("moved.json");
  FileIdentity changed_before = IdentityOf(changed), gone_id = IdentityOf(gone);
  FileIdentity moved_id = IdentityOf(moved);
  {
    auto j = Open();
    j->Record(kept, IdentityOf(kept), Outcome::kSeen);
    j->Record(kept, IdentityOf(kept), Outcome::kSeen);
    j->Record(gone, gone_id, Outcome::kDelivered);
    j->Record(changed, changed_before, Outcome::kDelivered);
    j->Record(moved, moved_id, Outcome::kDelivered);
    ASSERT_TRUE(j->Flush().ok());
  }
  unlink(gone.c_str());
  WriteText(changed, "a longer content");
  // The same file under a new name: its later record is the one kept.
  ASSERT_EQ(rename(moved.c_str(), (data_ / "renamed.json").c_str()), 0);
  {
    auto j = Open();
    j->Record(data_ / "renamed.json", moved_id, Outcome::kGivenUp);
  }
  auto j = Open();
  EXPECT_TRUE(j->HasRecord(IdentityOf(kept)));
  EXPECT_FALSE(j->HasRecord(gone_id));
  EXPECT_FALSE(j->HasRecord(changed_before));
  EXPECT_FALSE(j->HasRecord(IdentityOf(changed)));
  EXPECT_TRUE(j->HasRecord(moved_id));
  EXPECT_EQ(j->stats().live, 2u);
  std::vector<std::string> lines = Lines(journal_file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("seen ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("kept.json"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("given-up ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("renamed.json"), std::string::npos);
  EXPECT_EQ(ListDir(state_), std::vector<std::string>{"delivery.journal"});
}

TEST_F(JournalTest, TheFileIsCompactedWhileRunningWhenItDoubles) {
  std::string a = Make("a.json"), b = Make("b.json");
  Options options;
  options.batch_interval = std::chrono::milliseconds(0);
  options.compact_min_records = 8;
  auto j = Open(options);
  for (int i = 0; i < 200; ++i) {
    j->Record(a, IdentityOf(a), Outcome::kDelivered);
    j->Record(b, IdentityOf(b), Outcome::kDelivered);
    if (i % 10 == 0) {
      ASSERT_TRUE(j->Flush().ok());
    }
  }
  ASSERT_TRUE(j->Flush().ok());
  EXPECT_GE(j->stats().compactions, 3u);
  EXPECT_LE(Lines(journal_file()).size(), 20u);
  // Records made while a rewrite runs are neither lost nor forgotten.
  EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
  EXPECT_TRUE(j->HasRecord(IdentityOf(b)));
  j.reset();
  j = Open();
  EXPECT_EQ(j->stats().live, 2u);
}

// Runs body in a child process that then dies without any cleanup, as in a
// kill -9 or a power cut (the page cache survives, which is the kinder case;
// what was never written survives neither).
void CrashAfter(const std::function<void()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(JournalTest, ACrashLosesOnlyWhatWasNotYetWritten) {
  std::string a = Make("a.json"), b = Make("b.json"), c = Make("c.json");
  {
    auto j = Open();
    ASSERT_TRUE(j->Flush().ok());
  }
  CrashAfter([&] {
    Options slow;
    slow.batch_interval = std::chrono::hours(1);
    auto j = DeliveryJournal::Open(state_, slow);
    if (!j.ok()) _exit(3);
    j->journal->Record(a, IdentityOf(a), Outcome::kDelivered);
    if (!j->journal->Flush().ok()) _exit(4);
    j->journal->Record(b, IdentityOf(b), Outcome::kDelivered);  // waits an hour
    _exit(0);
  });
  CrashAfter([&] {
    auto j = DeliveryJournal::Open(state_);  // the usual 10 ms batches
    if (!j.ok()) _exit(3);
    j->journal->Record(c, IdentityOf(c), Outcome::kGivenUp);
    usleep(300 * 1000);
    _exit(0);
  });
  auto j = Open();
  EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
  EXPECT_FALSE(j->HasRecord(IdentityOf(b)));
  EXPECT_TRUE(j->HasRecord(IdentityOf(c)));
}

TEST_F(JournalTest, ABurstCostsAHandfulOfSyncs) {
  Options options;
  options.compact_min_records = 1u << 30;  // the paths below do not exist
  auto j = Open(options);
  uint64_t before = j->stats().syncs;
  auto burst_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    j->Record("/home/pi/jsons/" + std::to_string(i) + ".json",
              {1, static_cast<uint64_t>(i), 10, 20}, Outcome::kDelivered);
  }
  auto burst_time = std::chrono::steady_clock::now() - burst_start;
  ASSERT_TRUE(j->Flush().ok());
  uint64_t burst = j->stats().syncs - before;
  // One batch per interval, however fast (or slow, on a loaded machine) the
  // records come, plus the first one and the Flush.
  EXPECT_LE(burst, burst_time / Options().batch_interval + 3);
  EXPECT_EQ(Lines(journal_file()).size(), 10000u);
  // A steady stream: no more than one batch per interval.
  before = j->stats().syncs;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    j->Record("/p", {2, static_cast<uint64_t>(i), 1, 1}, Outcome::kDelivered);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(j->Flush().ok());
  uint64_t stream = j->stats().syncs - before;
  EXPECT_LE(stream, elapsed / Options().batch_interval + 3);
  printf("10000-record burst in %d ms: %llu syncs; %d ms stream: %llu syncs\n",
         static_cast<int>(burst_time / std::chrono::milliseconds(1)),
         static_cast<unsigned long long>(burst),
         static_cast<int>(elapsed / std::chrono::milliseconds(1)),
         static_cast<unsigned long long>(stream));
}

TEST_F(JournalTest, AHundredThousandFilesFitInSixteenMiB) {
  Options options;
  options.compact_min_records = 1u << 30;
  size_t before = mallinfo2().uordblks;
  auto j = Open(options);
  for (uint64_t i = 0; i < 100000; ++i) {
    j->Record(
        "/home/pi/jsons/incident-" + std::to_string(1000000 + i) + ".json",
        {2049, 5000000 + i, 4096 + static_cast<int64_t>(i),
         1700000000000000000 + static_cast<int64_t>(i) * 1000},
        Outcome::kDelivered);
  }
  ASSERT_TRUE(j->Flush().ok());
  size_t used = mallinfo2().uordblks - before;
  EXPECT_EQ(j->stats().live, 100000u);
  EXPECT_LE(used, 16u << 20);
  printf("100000 entries: %.2f MiB of heap (%zu bytes each)\n",
         used / 1048576.0, used / 100000);
}

TEST_F(JournalTest, AFailedWriteIsLoggedOnceAndRetried) {
  std::string a = Make("a.json"), b = Make("b.json");
  auto j = Open();
  // The limit below is on offsets, so the journal is made longer than the
  // log, which must stay writable.
  for (int i = 0; i < 2000; ++i) {
    j->Record("/filler", {9, static_cast<uint64_t>(i), 1, 1}, Outcome::kSeen);
  }
  ASSERT_TRUE(j->Flush().ok());
  struct stat st;
  ASSERT_EQ(stat(journal_file().c_str(), &st), 0);
  ASSERT_GT(st.st_size, 50000);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = st.st_size + 60;  // part of one record
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  j->Record(a, IdentityOf(a), Outcome::kDelivered);
  j->Record(b, IdentityOf(b), Outcome::kDelivered);
  Error err = j->Flush();
  Error again = j->Flush();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err.text(), "write " + journal_file() + ": file too large");
  EXPECT_EQ(again.text(), err.text());
  EXPECT_EQ(log_.Count("Failed to write delivery journal"), 1);
  ASSERT_TRUE(j->Flush().ok());
  j.reset();
  j = Open();
  EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
  EXPECT_TRUE(j->HasRecord(IdentityOf(b)));
  EXPECT_EQ(log_.Count("Skipped damaged"), 0);
}

TEST_F(JournalTest, CatchUpListsWhatTheJournalDoesNotShowFinished) {
  std::string a = Make("a.json"), upper = Make("B.JSON"), whole = Make(".json");
  Make("c.pdf");
  Make("d.json.tmp");
  Make("e");
  ASSERT_EQ(mkdir((data_ / "sub.json").c_str(), 0755), 0);
  ASSERT_EQ(symlink(a.c_str(), (data_ / "link.json").c_str()), 0);
  auto j = Open();
  auto paths = [&](const Result<std::vector<FoundFile>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) {
      for (const FoundFile& f : *r) {
        out.push_back(f.path);
        FileIdentity now = IdentityOf(f.path);
        EXPECT_TRUE(f.id.dev == now.dev && f.id.ino == now.ino &&
                    f.id.size == now.size && f.id.mtime_ns == now.mtime_ns)
            << f.path;
      }
    }
    return out;
  };
  // The directory is named as the watch names it (cleaned).
  const std::string spelled = data_.path() + "/./";
  EXPECT_EQ(paths(FilesToCatchUp(*j, spelled, ".json")),
            (std::vector<std::string>{whole, upper, a}));
  Result<size_t> seen = RecordBaseline(*j, spelled, ".json");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, 3u);
  EXPECT_TRUE(paths(FilesToCatchUp(*j, spelled, ".json")).empty());
  EXPECT_EQ(paths(FilesToCatchUp(*j, data_.path(), ".pdf")),
            std::vector<std::string>{data_ / "c.pdf"});
  // Written anew, a file is caught up again.
  WriteText(upper, "changed");
  EXPECT_EQ(paths(FilesToCatchUp(*j, data_.path(), ".json")),
            std::vector<std::string>{upper});
  Result<std::vector<FoundFile>> missing =
      FilesToCatchUp(*j, data_ / "nope", ".json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "open " + (data_ / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A file given up after a transient failure carries its rounds: the last
// record wins across a reopening and a compaction, a later outcome ends
// them, and a file waiting for a new round is not counted as given up.
TEST_F(JournalTest, RetryRecordsKeepTheLatestRoundAcrossRewrites) {
  std::string a = Make("a.json"), b = Make("b.json"), c = Make("c.json");
  {
    auto j = Open();
    j->RecordRetry(a, IdentityOf(a), {1, 1000, 61000, 60000});
    j->RecordRetry(a, IdentityOf(a), {2, 1000, 181000, 175000});
    j->RecordRetry(b, IdentityOf(b), {1, 5, 7, 2});
    j->Record(b, IdentityOf(b), Outcome::kDelivered);
    j->Record(c, IdentityOf(c), Outcome::kGivenUp);
    ASSERT_TRUE(j->Flush().ok());
    std::string want =
        "retry 1 1000 61000 60000 " + std::to_string(IdentityOf(a).dev) + " ";
    EXPECT_EQ(Lines(journal_file())[0].substr(0, want.size()), want);
  }
  for (int reopen = 0; reopen < 2; ++reopen) {  // the second after a rewrite
    SCOPED_TRACE(reopen);
    auto j = Open();
    std::vector<DeliveryJournal::RetryEntry> r = j->Retries();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, a);
    EXPECT_TRUE(r[0].id == IdentityOf(a));
    EXPECT_EQ(r[0].retry.round, 2u);
    EXPECT_EQ(r[0].retry.first_ns, 1000);
    EXPECT_EQ(r[0].retry.due_ns, 181000);
    EXPECT_EQ(r[0].retry.elapsed_ns, 175000);
    EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
    DeliveryJournal::Counts n = j->Tally();
    EXPECT_EQ(n.delivered, 1u);
    EXPECT_EQ(n.given_up, 1u);
    EXPECT_EQ(Lines(journal_file()).size(), 3u);
  }
}

// A journal written before retry records existed reads as it always did,
// and one line this program does not know is skipped on its own.
TEST_F(JournalTest, OldRecordsStillReadAndUnknownOnesAreSkipped) {
  std::string a = Make("a.json"), b = Make("b.json");
  {
    auto j = Open();
    j->Record(a, IdentityOf(a), Outcome::kGivenUp);
    j->Record(b, IdentityOf(b), Outcome::kDelivered);
    ASSERT_TRUE(j->Flush().ok());
  }
  std::string text = ReadText(journal_file());
  text += "retry 1 2 " + std::to_string(IdentityOf(b).dev) + " x\n";
  WriteText(journal_file(), text);
  auto j = Open();
  EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
  EXPECT_TRUE(j->HasRecord(IdentityOf(b)));
  EXPECT_TRUE(j->Retries().empty());
  EXPECT_EQ(log_.Count("Skipped damaged delivery journal records"), 1);
}

// A retry record written before elapsed_ns came still loads, with no
// elapsed time of its own (the rounds then count from first_ns).
TEST_F(JournalTest, ARetryRecordWithoutElapsedTimeStillLoads) {
  std::string a = Make("a.json");
  FileIdentity id = IdentityOf(a);
  std::string old = "retry 3 1000 901000 " + std::to_string(id.dev) + " " +
                    std::to_string(id.ino) + " " + std::to_string(id.size) +
                    " " + std::to_string(id.mtime_ns) + " \"" + a + "\"";
  uint32_t c = 0xFFFFFFFFu;  // CRC-32 (IEEE), as the journal writes it
  for (unsigned char ch : old) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  char crc[16];
  snprintf(crc, sizeof crc, " %08x\n", c ^ 0xFFFFFFFFu);
  ASSERT_TRUE(EnsureDir(state_).ok());
  WriteText(journal_file(), "# an older journal\n" + old + crc);
  auto j = Open();
  EXPECT_EQ(log_.Count("Skipped damaged delivery journal records"), 0);
  std::vector<DeliveryJournal::RetryEntry> r = j->Retries();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].retry.round, 3u);
  EXPECT_EQ(r[0].retry.first_ns, 1000);
  EXPECT_EQ(r[0].retry.due_ns, 901000);
  EXPECT_EQ(r[0].retry.elapsed_ns, -1);
}

// A refusal keeps the token of the key and address it came with, never the
// key; the latest refusal of a version is the one a rewrite keeps.
TEST_F(JournalTest, RefusalsKeepTheirCredentialTokenAcrossRewrites) {
  const std::string url = "https://api.example", key = "secret-key-1";
  std::string a = Make("a.json"), b = Make("b.json");
  std::string first = CredentialToken(url, key);
  std::string second = CredentialToken(url, "secret-key-2");
  {
    auto j = Open();
    j->RecordRefused(a, IdentityOf(a), first);
    j->RecordRefused(a, IdentityOf(a), second);
    j->RecordRefused(b, IdentityOf(b), first);
    j->Record(b, IdentityOf(b), Outcome::kDelivered);
    ASSERT_TRUE(j->Flush().ok());
  }
  EXPECT_EQ(ReadText(journal_file()).find(key), std::string::npos);
  for (int reopen = 0; reopen < 2; ++reopen) {  // the second after a rewrite
    SCOPED_TRACE(reopen);
    auto j = Open();
    std::vector<DeliveryJournal::RefusedEntry> r = j->Refusals();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, a);
    EXPECT_EQ(r[0].credential, second);
    EXPECT_TRUE(j->HasRecord(IdentityOf(a)));
    EXPECT_FALSE(j->ShowsDelivered(IdentityOf(a)));
    EXPECT_EQ(j->Tally().given_up, 1u);
    EXPECT_EQ(Lines(journal_file()).size(), 2u);
  }
  EXPECT_EQ(log_.Count("Skipped damaged delivery journal records"), 0);
}

// A touch changes only the times: the journal still knows a delivered file,
// and still knows a given-up one is not delivered.
TEST_F(JournalTest, ATouchedFileIsKnownByItsLastRecord) {
  std::string a = Make("a.json"), b = Make("b.json");
  auto j = Open();
  j->Record(a, IdentityOf(a), Outcome::kDelivered);
  j->Record(b, IdentityOf(b), Outcome::kDelivered);
  WriteText(b, "{\"longer\": 1}");  // a new version of b, given up
  j->Record(b, IdentityOf(b), Outcome::kGivenUp);
  for (const std::string& f : {a, b}) {
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), later, 0), 0);
  }
  EXPECT_TRUE(j->ShowsDelivered(IdentityOf(a)));
  EXPECT_FALSE(j->HasRecord(IdentityOf(a)));
  EXPECT_FALSE(j->ShowsDelivered(IdentityOf(b)));
  std::string c = Make("c.json");
  EXPECT_FALSE(j->ShowsDelivered(IdentityOf(c)));
}

}  // namespace
}  // namespace vorn
