/*
 * Drives the event loop and the journal start-up against temporary directories, an inotify watcher
 * and signals, with a fake in place of the upload engine. Most loop tests call StartLoop and then
 * write files or send a signal from the test thread; settled files pass through the debouncers and
 * end up as text lines in the fake. The tests wait for log records or for those lines, then
 * compare them whole. The fake's Wait blocks until its gate is opened, so a loop that is shutting
 * down cannot be joined before that. The journal tests run no loop: they call the listener or
 * StartFromJournal directly.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "journal/delivery_journal.h"
#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using testing::WaitFor;
namespace fs = std::filesystem;

// Records what the daemon asks of the upload engine. Wait blocks until the
// test opens it, so the shutdown order can be observed.
class FakeUploader : public Uploader {
 public:
  // One line per call, in the order kind, file, target, key, so that a test checks the arguments
  // and the chosen method with a single string comparison.
  void UploadJSON(const std::string& file, const std::string& target,
                  const std::string& key) override {
    Add("json " + file + " " + target + " " + key);
  }
  void UploadPDF(const std::string& file, const std::string& target,
                 const std::string& key) override {
    Add("pdf " + file + " " + target + " " + key);
  }
  void Cancel() override { Add("cancel"); }
  void Wait() override {
    // Recorded before blocking, so a test can see that the loop has reached Wait while it is still
    // held there.
    Add("wait");
    wait_.Pass();
  }
  void OpenWait() { wait_.Open(); }
  // Returns a copy made under the lock, because the loop thread and the debouncers' timers may add
  // calls while the test looks.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  testing::Gate wait_;  // Wait blocks until the test opens it
  std::vector<std::string> calls_;
};

// Neither value is used for a connection; the fake only copies them into its lines, where they
// show that the configuration reached the upload call.
const char kKey[] = "test-key-123";
const char kUrl[] = "http://127.0.0.1:9";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    json_ = root_ + "/jsons";
    pdf_ = root_ + "/pdfs";
    fs::create_directories(json_);
    fs::create_directories(pdf_);
    uploader_ = std::make_shared<FakeUploader>();
  }
  // Ends a loop that a test left running, also after a failed assertion. The gate must be opened
  // before the join, or the loop would stay in the fake's Wait and the join would never return. A
  // loop that has already ended gets no signal.
  void TearDown() override {
    if (loop_.joinable()) {
      if (!done_) Signal(SIGTERM);
      uploader_->OpenWait();
      loop_.join();
    }
  }

  Config Cfg(const std::string& pdf) {
    Config c;
    c.api_key = kKey;
    c.api_url = kUrl;
    // The trailing slash is deliberate input: the watch must still come out as json_, since the
    // loop matches a file to its watch by comparing directory names as text.
    c.json_dir = json_ + "/";
    c.pdf_dir = pdf;
    return c;
  }

  // Runs the whole loop on a thread of its own, as RunDaemon would on the
  // main thread: capture, watches, watcher, loop.
  void StartLoop(const Config& cfg, bool signal_first = false) {
    // The quiet time is copied into the debouncers here, so a test that wants another debounce_
    // has to set it before calling StartLoop.
    watches_ = BuildDirWatches(cfg, uploader_, &timers_, debounce_);
    auto w = InotifyWatcher::Create();
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(*w);
    for (const DirWatch& d : watches_)
      ASSERT_TRUE(watcher_->Add(d.clean_path).ok());
    // Lives on this stack frame and is captured by reference, so StartLoop must not return before
    // the thread has set it; the wait at the end sees to that.
    std::atomic<bool> ready{false};
    loop_ = std::thread([this, &ready, signal_first] {
      auto signals = SignalCapture::Start();
      ASSERT_TRUE(signals.ok());
      // Stored before ready is set, so Signal has a valid thread to aim at as soon as StartLoop
      // has returned.
      loop_thread_ = pthread_self();
      // Has to follow the start of the capture, because the default action of SIGINT would end the
      // whole test process.
      if (signal_first) raise(SIGINT);  // pending before the loop starts
      ready = true;
      // end_ is a plain field. It is written before the atomic done_, so a test may read it once
      // it has seen done_ true or joined the thread.
      end_ = RunEventLoop(**signals, *watcher_, watches_, *uploader_);
      done_ = true;
    });
    ASSERT_TRUE(WaitFor([&] { return ready.load(); }));
  }
  void Signal(int sig) { pthread_kill(loop_thread_, sig); }

  // Creates the file if it is missing and appends otherwise. The temporary stream closes at the
  // end of the statement, so the data has reached the file on return. Empty data on a new path
  // gives a create event without a write event.
  void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::app) << data;
  }
  std::string Event(const std::string& file, const char* op) {
    return "{\"level\":\"INFO\",\"msg\":\"File event detected\",\"file\":\"" +
           file + "\",\"operation\":\"" + op + "\"}";
  }
  // Compares the whole line, so an extra or missing attribute counts as not logged; Count is used
  // where a fragment is enough.
  bool Logged(const std::string& record) {
    for (const std::string& r : log_.Lines()) {
      if (r == record) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the capture outlasts the timers and watches below,
  // which may still log.
  LogCapture log_;
  // Declared before watches_ because each debouncer keeps a plain pointer to this service and must
  // not outlive it.
  TimerService timers_;
  std::chrono::nanoseconds debounce_ = milliseconds(30);  // the quiet time
  testing::TempDir tmp_;
  std::string root_, json_, pdf_;
  std::shared_ptr<FakeUploader> uploader_;
  std::vector<DirWatch> watches_;
  std::unique_ptr<InotifyWatcher> watcher_;
  std::thread loop_;
  pthread_t loop_thread_{};
  std::atomic<bool> done_{false};
  LoopEnd end_ = LoopEnd::kAbrupt;
};

// Checks which directories are watched for a given pdf_dir, and in what order: JSON first, then
// PDF. The second case also shows the path being cleaned, with a trailing "/./" dropped.
TEST_F(DaemonTest, WatchesAndTheStartedRecord) {
  struct Case {
    std::string pdf;
    std::vector<std::string> paths;
  } cases[] = {
      {"", {json_}},
      {pdf_ + "/./", {json_, pdf_}},
      {"   ", {json_, "   "}},  // blanks are a directory name, not "none"
  };
  for (const Case& c : cases) {
    auto watches = BuildDirWatches(Cfg(c.pdf), uploader_, &timers_, debounce_);
    std::vector<std::string> paths;
    for (const DirWatch& w : watches) paths.push_back(w.clean_path);
    EXPECT_EQ(paths, c.paths) << "pdf_dir \"" << c.pdf << "\"";
  }
  // The exact comparison below also proves that building the watches logs nothing; there is one
  // "dir" attribute per watch.
  LogWatchedDirs(BuildDirWatches(Cfg(pdf_), uploader_, &timers_, debounce_));
  LogWatchedDirs(BuildDirWatches(Cfg(""), uploader_, &timers_, debounce_));
  EXPECT_EQ(
      log_.Lines(),
      (std::vector<std::string>{
          "{\"level\":\"INFO\",\"msg\":\"File watcher started\",\"dir\":\"" +
              json_ + "\",\"dir\":\"" + pdf_ + "\"}",
          "{\"level\":\"INFO\",\"msg\":\"File watcher started\",\"dir\":\"" +
              json_ + "\"}"}));
}

// Several writes to one file must end in one upload, and the kind of the directory decides the
// method and the endpoint. The three writes are about 10 ms apart, so each falls well inside the
// 200 ms quiet time and restarts it.
TEST_F(DaemonTest, SettledFilesAreUploadedToTheirEndpoints) {
  debounce_ = milliseconds(200);  // well above the gaps between writes
  StartLoop(Cfg(pdf_));
  std::string j = json_ + "/1234.json";
  Write(j, "");
  for (int i = 0; i < 3; ++i) {
    Write(j, "{\"id\":1234}");
    std::this_thread::sleep_for(milliseconds(10));
  }
  Write(pdf_ + "/1234_report.PDF", "%PDF-1.4");
  Write(pdf_ + "/1234.json", "{}");      // wrong kind for this directory
  Write(json_ + "/1234.json.tmp", "x");  // wrong extension
  std::vector<std::string> want = {
      "json " + j + " " + kUrl + "/api/incident/generic " + kKey,
      "pdf " + pdf_ + "/1234_report.PDF " + kUrl + "/api/inicdent/pdf " + kKey,
  };
  // Four paths settle: the JSON file, the PDF and the two misfits. The extension is checked only
  // after the quiet time, so the misfits are triggered too but reach no upload, which leaves two
  // calls.
  ASSERT_TRUE(WaitFor([&] { return log_.Count("event triggered") == 4; }));
  ASSERT_TRUE(WaitFor([&] { return uploader_->Calls().size() == 2; }));
  std::vector<std::string> calls = uploader_->Calls();
  // The two timers may run out in either order, so the calls are sorted before comparing.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, want);
  EXPECT_TRUE(Logged(Event(j, "CREATE")));
  EXPECT_TRUE(Logged(Event(j, "WRITE")));
  // The kernel merges identical events that were not read yet, so the
  // number of WRITE records depends on how fast the loop reads.
  EXPECT_GE(log_.Count("\"file\":\"" + j + "\",\"operation\""), 2);
  // The creation and all three writes were gathered into a single trigger.
  EXPECT_EQ(log_.Count("event triggered\",\"file\":\"" + j + "\""), 1);
}

// Feeds the loop events that must not start an upload or end it. The chmod event carries the
// watched directory's own path, whose parent matches no watch, so it is only recorded and never
// reaches a debouncer.
TEST_F(DaemonTest, OnlyCreateAndWriteStartUploadsAndTheLoopGoesOn) {
  StartLoop(Cfg(""));
  std::string sub = json_ + "/sub";
  fs::create_directory(sub);
  Write(sub + "/inner.json", "x");  // not watched: no event at all
  chmod(json_.c_str(), 0700);       // the directory itself
  std::string gone = json_ + "/gone.json";
  Write(gone, "");
  fs::remove(gone);  // an entry deleted: carries on
  std::string out = json_ + "/out.json";
  Write(root_ + "/out.json", "");
  fs::rename(root_ + "/out.json", out);   // moved in: like a new file
  fs::rename(out, root_ + "/back.json");  // moved out: a record only
  // The move out is the last change made, so once its record appears the earlier events have been
  // read as well.
  ASSERT_TRUE(WaitFor([&] { return Logged(Event(out, "RENAME")); }));
  ASSERT_TRUE(WaitFor([&] { return log_.Count("event triggered") == 3; }));
  // Twice the quiet time of 30 ms: a timer wrongly started by the remove, rename or chmod would
  // have run out by now and could show up in the calls below.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_FALSE(done_);
  for (const std::string& r :
       {Event(sub, "CREATE"), Event(json_, "CHMOD"), Event(gone, "CREATE"),
        Event(gone, "REMOVE"), Event(out, "CREATE")}) {
    EXPECT_TRUE(Logged(r)) << r;
  }
  EXPECT_EQ(log_.Count("inner.json"), 0);
  // sub (a directory named without .json), gone.json and out.json fired; the
  // uploads are started for the names that end in .json and the engine copes
  // with files that are gone.
  std::vector<std::string> calls = uploader_->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "json " + gone + " " + kUrl + "/api/incident/generic " + kKey,
                "json " + out + " " + kUrl + "/api/incident/generic " + kKey}));
}

// Checks the order of a shutdown: cancel first, then wait, and the closing record only after Wait
// has returned.
TEST_F(DaemonTest, SignalDrainsTheUploadsThenEnds) {
  StartLoop(Cfg(""));
  Signal(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return uploader_->Calls().size() == 2; }));
  EXPECT_EQ(uploader_->Calls(), (std::vector<std::string>{"cancel", "wait"}));
  // Gives a loop that does not wait for the uploads time to end, which the next check would
  // notice.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(done_);  // still waiting for the tasks
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "{\"level\":\"INFO\",\"msg\":\"Shutdown signal "
                              "received. Gracefully shutting down...\"}"});
  uploader_->OpenWait();
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(end_, LoopEnd::kDrained);
  EXPECT_EQ(log_.Lines().back(),
            "{\"level\":\"INFO\",\"msg\":\"All uploads finished. Exiting.\"}");
}

TEST_F(DaemonTest, SignalBeforeTheLoopIsActedOnAtOnce) {
  // Opened beforehand, since this test is about the signal being noticed and not about the drain.
  uploader_->OpenWait();
  StartLoop(Cfg(""), /*signal_first=*/true);
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(end_, LoopEnd::kDrained);
  EXPECT_EQ(log_.Count("All uploads finished. Exiting."), 1);
}

// Whatever way a watched directory stops being watched, the loop names it
// in an ERROR record, then cancels and drains the uploads, so that each of
// them still ends with its record before the process exits.
TEST_F(DaemonTest, LostWatchEndsWithARecordAndDrainsTheUploads) {
  struct Case {
    const char* how;
    std::function<void()> lose;
    const char* reason;
  } cases[] = {
      {"deleted", [this] { fs::remove(pdf_); }, "deleted"},
      {"moved", [this] { fs::rename(pdf_, root_ + "/elsewhere"); }, "moved"},
      // The PDF directory's watch is the second one added.
      {"watch removed", [this] { inotify_rm_watch(watcher_->fd(), 2); },
       "watch removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The earlier round deleted or moved this directory, so it has to exist again before a watch
    // can be added.
    fs::create_directories(pdf_);
    // Left true from the round before, it would let the waits below pass at once.
    done_ = false;
    uploader_ = std::make_shared<FakeUploader>();  // its Wait held again
    // Creates a new watcher each round, so the watch numbers start again and the PDF directory is
    // number 2 in the last round too. The new uploader must be in place by now, because the
    // handlers take their share of it here.
    StartLoop(Cfg(pdf_));
    // An event first, so the loop is known to be running.
    std::string before =
        json_ + "/before-" + std::to_string(&c - cases) + ".txt";
    // The log is kept across rounds, so the name carries the round's index (before-0.txt,
    // before-1.txt); a reused name would be found at once. The .txt extension starts no upload,
    // which keeps the expected calls to cancel and wait.
    Write(before, "");
    ASSERT_TRUE(WaitFor([&] { return log_.Count(before) >= 1; }));
    c.lose();
    ASSERT_TRUE(WaitFor([&] { return uploader_->Calls().size() == 2; }));
    EXPECT_FALSE(done_.load());  // the drain is awaited
    uploader_->OpenWait();
    ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
    // Required before the next round: assigning a new thread to one that is still joinable
    // terminates the process.
    loop_.join();
    EXPECT_EQ(end_, LoopEnd::kWatchLost);
    std::vector<std::string> records = log_.Lines();
    std::string want =
        "{\"level\":\"ERROR\",\"msg\":\"Watched directory is no "
        "longer watched\",\"dir\":\"" +
        pdf_ + "\",\"reason\":\"" + c.reason + "\"}";
    // Exactly one, although the log still holds earlier rounds: each case has a reason of its own,
    // so their lines differ.
    EXPECT_EQ(std::count(records.begin(), records.end(), want), 1)
        << log_.All();
    EXPECT_EQ(log_.Count("\"file\":\"" + pdf_ + "\""), 0);  // no event record
    EXPECT_EQ(uploader_->Calls(), (std::vector<std::string>{"cancel", "wait"}));
    std::error_code ec;
    // Only the moved case leaves this directory behind; in the other rounds there is nothing to
    // remove.
    fs::remove_all(root_ + "/elsewhere", ec);
  }
}

// A closed watcher must end the loop with no drain and no record. The fake's gate stays shut, so a
// loop that did wait for uploads would hang in the join instead of passing. StartLoop is not used
// because the watcher has to be closed before the loop begins.
TEST_F(DaemonTest, ClosedWatcherEndsAtOnce) {
  watches_ = BuildDirWatches(Cfg(""), uploader_, &timers_, debounce_);
  auto w = InotifyWatcher::Create();
  ASSERT_TRUE(w.ok());
  (*w)->Close();
  std::thread t([&] {
    auto signals = SignalCapture::Start();
    end_ = RunEventLoop(**signals, **w, watches_, *uploader_);
  });
  t.join();
  EXPECT_EQ(end_, LoopEnd::kAbrupt);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

// Stats of a path as the journal's records expect them.
FileIdentity IdentityOf(const std::string& path) {
  // Zeroed so that a failed stat, which fails the test, still gives a defined identity.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return IdentityFromStat(st);
}

// A finished upload is one that was delivered or given up, for either reason. A cancelled one
// leaves no record, so that a later start finds the file again.
TEST_F(DaemonTest, ListenerRecordsOnlyFinishedUploadsWithAnIdentity) {
  auto opened = DeliveryJournal::Open(root_ + "/state");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  DeliveryJournal& journal = *opened->journal;
  OutcomeListener listener = JournalListener(&journal);
  struct Case {
    const char* name;
    bool with_identity;
    UploadOutcome outcome;
    bool finished;
  } cases[] = {
      {"delivered.json", true, UploadOutcome::kDelivered, true},
      {"given-up.json", true, UploadOutcome::kGivenUp, true},
      {"given-up-transient.json", true, UploadOutcome::kGivenUpTransient, true},
      {"cancelled.json", true, UploadOutcome::kCancelled, false},
      // No attempt opened it: there is no version to call finished.
      {"never-opened.json", false, UploadOutcome::kGivenUp, false},
  };
  for (const Case& c : cases) {
    std::string path = json_ + "/" + c.name;
    // Each case has a file of its own, so one case's record cannot answer for another's identity.
    Write(path, c.name);
    FileIdentity id = IdentityOf(path);
    listener(path,
             c.with_identity ? std::optional<FileIdentity>(id) : std::nullopt,
             c.outcome);
    EXPECT_EQ(journal.HasRecord(id), c.finished) << c.name;
  }
  // What was recorded reaches the file and survives a restart.
  ASSERT_TRUE(journal.Flush().ok());
  // Lets go of the first journal, so the answers below can come only from what was flushed to
  // disk.
  opened->journal.reset();
  auto again = DeliveryJournal::Open(root_ + "/state");
  ASSERT_TRUE(again.ok()) << again.error().text();
  for (const Case& c : cases) {
    EXPECT_EQ(again->journal->HasRecord(IdentityOf(json_ + "/" + c.name)),
              c.finished)
        << c.name << " after reopening";
  }
}

// Three of the four files count: old.json, OLD2.JSON, because case is ignored, and old.pdf. They
// get a record each and a single warning, but no debouncer hears of them.
TEST_F(DaemonTest, FirstStartRecordsABaselineAndUploadsNothing) {
  Write(json_ + "/old.json", "{}");
  Write(json_ + "/OLD2.JSON", "{}");
  Write(json_ + "/note.txt", "x");  // not an incident, not counted
  Write(pdf_ + "/old.pdf", "%PDF");
  auto opened = DeliveryJournal::Open(root_ + "/state");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_FALSE(opened->existed);
  watches_ = BuildDirWatches(Cfg(pdf_), uploader_, &timers_, debounce_);
  ASSERT_TRUE(StartFromJournal(*opened->journal, false, watches_).ok());
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "{\"level\":\"WARN\",\"msg\":\"Delivery journal started; files "
                "already present are not uploaded\",\"files\":3,\"hint\":\"to "
                "upload any of them, touch it (touch FILE)\"}"});
  // Named by the flush, so the next start is not a first start.
  EXPECT_TRUE(fs::exists(opened->journal->path()));
  for (const char* f :
       {"/jsons/old.json", "/jsons/OLD2.JSON", "/pdfs/old.pdf"}) {
    EXPECT_TRUE(opened->journal->HasRecord(IdentityOf(root_ + f))) << f;
  }
  // Four quiet times, 120 ms: a file handed to a debouncer by mistake would have been uploaded by
  // then.
  std::this_thread::sleep_for(debounce_ * 4);
  EXPECT_TRUE(uploader_->Calls().empty());
}

TEST_F(DaemonTest, LaterStartsHandUnfinishedFilesToTheirDebouncer) {
  std::string done = json_ + "/done.json", rewritten = json_ + "/again.json",
              fresh = json_ + "/fresh.json", pdf = pdf_ + "/r.pdf";
  {
    auto first = DeliveryJournal::Open(root_ + "/state");
    ASSERT_TRUE(first.ok()) << first.error().text();
    Write(done, "{}");
    Write(rewritten, "{}");
    first->journal->Record(done, IdentityOf(done),
                           DeliveryJournal::Outcome::kDelivered);
    first->journal->Record(rewritten, IdentityOf(rewritten),
                           DeliveryJournal::Outcome::kGivenUp);
    ASSERT_TRUE(first->journal->Flush().ok());
  }
  Write(rewritten, "{\"more\":1}");  // a new version: sent again
  Write(fresh, "{}");
  Write(pdf, "%PDF");
  auto opened = DeliveryJournal::Open(root_ + "/state");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(opened->existed);
  // The watches have to stay alive until the calls arrive, because a timer holds only a weak
  // reference to its debouncer and does nothing once that is gone.
  watches_ = BuildDirWatches(Cfg(pdf_), uploader_, &timers_, debounce_);
  ASSERT_TRUE(StartFromJournal(*opened->journal, true, watches_).ok());
  std::vector<std::string> caught;
  for (const std::string& f : {rewritten, fresh, pdf}) {
    caught.push_back(
        "{\"level\":\"INFO\",\"msg\":\"Catching up on file\",\"file\":\"" + f +
        "\"}");
  }
  // Read straight after the start, while the quiet time still runs; the debouncers' own trigger
  // records would join the list later. JSON files come first because their watch does.
  EXPECT_EQ(log_.Lines(), caught);
  ASSERT_TRUE(WaitFor([&] { return uploader_->Calls().size() == 3; }));
  std::vector<std::string> calls = uploader_->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(
      calls,
      (std::vector<std::string>{
          "json " + rewritten + " " + kUrl + "/api/incident/generic " + kKey,
          "json " + fresh + " " + kUrl + "/api/incident/generic " + kKey,
          "pdf " + pdf + " " + kUrl + "/api/inicdent/pdf " + kKey}));
}

}  // namespace
}  // namespace vorn
