/*
 * Runs an uploader against a scripted HTTP peer and checks the log records, the requests, the
 * files on disk and the outcomes told to a listener. A test writes its files into a temporary
 * directory, queues them with UploadPDF or UploadJSON, calls Wait and then reads back what
 * happened. An upload that keeps failing gets five attempts, each followed by a pause twice as
 * long as the one before, and then the quarantine step. Tests that measure these pauses use a
 * manual clock that they move themselves, in step with hooks called by the uploader. The others
 * run on real time with pauses of about a millisecond.
 */
#include "upload/uploader.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "testing/manual_clock.h"
#include "testing/peers.h"
#include "upload/http_error.h"
#include "upload/multipart.h"
#include "upload/pdf_form.h"
#include "upload/upload_request.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::Json;
using testing::LogCapture;
using testing::ManualClock;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using Clock = std::chrono::steady_clock;

using Attrs = std::vector<std::pair<std::string, Json>>;

// A record has exactly these attributes, in this order.
void ExpectRecord(const Json& rec, const std::string& level,
                  const std::string& msg, const Attrs& attrs) {
  // The trace adds the whole record to the report of a failing check, so a mismatch can be tied to
  // its upload.
  SCOPED_TRACE(rec.dump());
  EXPECT_EQ(rec["level"], level);
  EXPECT_EQ(rec["msg"], msg);
  std::vector<std::pair<std::string, Json>> got;
  size_t i = 0;
  for (auto& [k, v] : rec.items()) {
    // The first three items are left out: level and msg are already checked by key above. From the
    // fourth on, name, value and position must all match, so an extra, missing or moved attribute
    // fails the comparison.
    if (i++ >= 3) got.emplace_back(k, v);
  }
  EXPECT_EQ(got, attrs);
}

// The records that concern one file (by "file" attribute), in order.
std::vector<Json> ForFile(const LogCapture& log, const std::string& file) {
  std::vector<Json> out;
  for (auto& r : log.Records()) {
    // Records without a "file" attribute, such as "File sent successfully" with its url and
    // http_status, are passed over. Tests look for those with log_.With instead.
    if (r.contains("file") && r["file"] == file) out.push_back(r);
  }
  return out;
}

// Reduces records to their texts, so that a test can compare the whole course of one upload with a
// single list.
std::vector<std::string> Messages(const std::vector<Json>& recs) {
  std::vector<std::string> out;
  for (auto& r : recs) out.push_back(r["msg"]);
  return out;
}

// Holds six records, not five: one for each failed attempt, at indexes 0 to 4, and the closing
// error at index 5. What happens to the file afterwards is therefore found at index 6.
const std::vector<std::string> kFiveFailures = {
    "Upload attempt failed", "Upload attempt failed",
    "Upload attempt failed", "Upload attempt failed",
    "Upload attempt failed", "Failed to upload file after multiple retries"};

// Takes the list by value, so appending to it leaves the shared kFiveFailures unchanged.
std::vector<std::string> Plus(std::vector<std::string> a,
                              std::initializer_list<std::string> b) {
  a.insert(a.end(), b);
  return a;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// The uploaders are locals of the test bodies, so they are destroyed before the fixture's members.
// The hooks and the clock pointer that MakeTimed hands out rely on this, since they refer to the
// fixture itself.
class UploaderTest : public ::testing::Test {
 protected:
  // The options of the test's uploaders: engine o, the test's pauses between
  // attempts and the limits of its exchanges.
  UploaderOptions Options(EngineOptions o = testing::NoProxy()) {
    UploaderOptions u;
    u.engine = std::move(o);
    u.limits = ExchangeLimits::Each(exchange_limit_);
    u.attempt_pause = attempt_pause_;
    return u;
  }
  std::unique_ptr<Uploader> Make(const std::string& quarantine,
                                 EngineOptions o = testing::NoProxy()) {
    auto u = Uploader::NewUploader(quarantine, Options(std::move(o)));
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one. On failure the caller gets nullptr along with the error text in
    // the report.
    EXPECT_TRUE(u.ok()) << u.error().text();
    return u.ok() ? std::move(*u) : nullptr;
  }
  std::string Pdf(const std::string& name,
                  const std::string& content = "%PDF") {
    // The content is written as given, whatever the extension, so tests also use this for JSON
    // files. Writing to an existing name replaces what the upload will read.
    std::string p = dir_ / name;
    WriteText(p, content);
    return p;
  }
  double Seconds(double a, double b) { return b - a; }

  // An uploader whose pauses run on clock_: it stands still until the test
  // moves it. Each attempt's start and each task's end are noted with the
  // clock's time.
  std::unique_ptr<Uploader> MakeTimed(const std::string& quarantine) {
    UploaderOptions o = Options();
    // The uploader keeps a pointer to the fixture's clock, so Pass moves the same time that the
    // pauses are measured by.
    o.engine.clock = &clock_;
    UploaderHooks hooks;
    // Called at the start of an attempt, before the file is prepared, so attempts that fail in
    // preparation are noted as well. The lock is needed because the test thread reads the same
    // map.
    hooks.before_prepare = [this](const std::string& f) {
      std::lock_guard<std::mutex> lock(mu_);
      attempts_[f].push_back(clock_.Now());
    };
    // Counts the pauses that are now running on the clock and wakes WaitPause. Without this signal
    // the test could move the clock before the pause had begun, and the pause would then start
    // from the later time and not end when expected.
    hooks.pause_timed = [this](const std::string& f, int) {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_[f]++;
      changed_.notify_all();
    };
    // Notes the end of a task whatever its outcome, which is how EndTime shows whether a pause
    // came after the last attempt.
    auto listener = [this](const std::string& f,
                           const std::optional<FileIdentity>&, UploadOutcome) {
      std::lock_guard<std::mutex> lock(mu_);
      ended_[f] = clock_.Now();
    };
    auto u = NewUploaderWithHooks(quarantine, o, listener, hooks);
    EXPECT_TRUE(u.ok()) << u.error().text();
    return u.ok() ? std::move(*u) : nullptr;
  }
  // Waits until the pause after the file's n-th failed attempt is timed.
  bool WaitPause(const std::string& file, int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The 30 seconds are real time and only bound a test that has gone wrong. The count is
    // compared with >=, so a pause that was timed before this call is not missed.
    return changed_.wait_for(lock, 30s, [&] { return pauses_[file] >= n; });
  }
  // Moves clock_ over a whole pause in two steps, so that a pause ending
  // early shows as an attempt or an end noted 1 ms too soon.
  void Pass(std::chrono::nanoseconds pause) {
    // For a pause of 1 s the clock goes to 999 ms and then to 1 s. A single jump would show 1 s
    // for a pause that ended too early as well.
    clock_.Advance(pause - 1ms);
    clock_.Advance(1ms);
  }
  // Waits for the n-th failed attempt of the file and lets its pause run out.
  void PassPause(const std::string& file, int n) {
    ASSERT_TRUE(WaitPause(file, n)) << file << " pause " << n;
    // The pause doubles with each failure: with a base of 1 s, n = 1 gives 1 s, n = 3 gives 4 s
    // and n = 5 gives 16 s. The five add up to 31 s.
    Pass(attempt_pause_ * (1 << (n - 1)));
  }
  // Each attempt's start, relative to the first.
  std::vector<std::chrono::nanoseconds> AttemptTimes(const std::string& file) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::chrono::nanoseconds> out;
    // For a file without attempts the loop body does not run, so the first element is not touched
    // and the result is empty.
    for (auto t : attempts_[file]) out.push_back(t - attempts_[file][0]);
    return out;
  }
  std::chrono::nanoseconds EndTime(const std::string& file) {
    std::lock_guard<std::mutex> lock(mu_);
    // Meaningful only after Wait, once the listener has noted the end. A file without any attempt
    // makes at(0) throw, which fails the test instead of giving a made-up time.
    return ended_[file] - attempts_[file].at(0);
  }

  LogCapture log_;
  TempDir dir_;
  // Short by default, so five failures cost 31 ms of real pauses. Tests on the manual clock raise
  // it to 1 s to get round numbers.
  std::chrono::nanoseconds attempt_pause_ = std::chrono::milliseconds(1);
  std::chrono::nanoseconds exchange_limit_ = std::chrono::seconds(10);
  ManualClock clock_;
  // Guards attempts_, pauses_ and ended_, which the uploader's callbacks write and the test thread
  // reads. changed_ is signalled for pauses_ alone.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<ManualClock::TimePoint>> attempts_;
  std::map<std::string, int> pauses_;
  std::map<std::string, ManualClock::TimePoint> ended_;
};

TEST_F(UploaderTest, AnswersJudgedBy2xxWithExactRecords) {
  // 199 is informational: the final answer never comes.
  exchange_limit_ = 500ms;
  // The error is the full text of an attempt's error, except for 199, where it is only a fragment
  // because the text around it is not fixed. The last row has 1 + 2 * 100000 = 200001 bytes. B and
  // 511 two-byte characters make 1023 bytes, and one more would pass 1024, so 200001 - 1023 =
  // 198978 bytes are left over.
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  } cases[] = {
      {201, "", true, ""},
      {204, "", true, ""},
      {199, "", false, ", then no complete answer within 0.5 s ("},
      {304, "", false, "HTTP Error: status code 304, body: "},
      {400, "bad <b>", false, "HTTP Error: status code 400, body: bad <b>"},
      {500, "oops", false, "HTTP Error: status code 500, body: oops"},
      {500, "", false, "HTTP Error: status code 500, body: "},
      // A long body is quoted up to 1 KiB, cut between characters.
      {500, "B" + Repeat("\u00e9", 100000), false,
       "HTTP Error: status code 500, body: B" + Repeat("\u00e9", 511) +
           "\u2026 (198978 more bytes)"},
  };
  Json script = Json::object();
  for (auto& c : cases) {
    // The path is made of the status and the first byte of the body, which keeps the three cases
    // with status 500 apart as /500o, /500 and /500B. The single answer in the list serves all
    // five attempts.
    script["/" + std::to_string(c.status) + c.body.substr(0, 1)] = {
        Json{{"status", c.status}, {"body", c.body}}};
  }
  HttpPeer peer(script);
  auto up = Make("");
  for (auto& c : cases) {
    std::string path = "/" + std::to_string(c.status) + c.body.substr(0, 1);
    up->UploadPDF(Pdf("f" + path.substr(1) + ".pdf"), peer.Url(path), "key");
  }
  up->Wait();
  for (auto& c : cases) {
    std::string path = "/" + std::to_string(c.status) + c.body.substr(0, 1);
    std::string file = dir_ / ("f" + path.substr(1) + ".pdf");
    SCOPED_TRACE(file);
    auto recs = ForFile(log_, file);
    if (c.ok) {
      // The record of the sent file carries the URL and not the file, so it is found by the case's
      // own path. Counting the matches shows that it was logged once.
      auto sent = log_.With("File sent successfully");
      int n = 0;
      for (auto& s : sent) {
        if (s["url"] == peer.Url(path)) {
          n++;
          ExpectRecord(s, "INFO", "File sent successfully",
                       {{"url", peer.Url(path)}, {"http_status", c.status}});
        }
      }
      EXPECT_EQ(n, 1);
      ASSERT_EQ(recs.size(), 1u);
      ExpectRecord(recs[0], "INFO", "Upload finished",
                   {{"file", file}, {"status", "uploaded"}});
      continue;
    }
    ASSERT_EQ(Messages(recs),
              Plus(kFiveFailures,
                   {"Quarantine disabled, keeping failed file in original "
                    "directory"}));
    for (int i = 0; i < 5; i++) {
      // The text is taken from the record, then checked in part or in full, and then used again in
      // ExpectRecord, which still proves that no other attribute is present.
      std::string err = recs[i]["error"];
      if (c.status == 199) {
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(err.rfind("POST \"" + peer.Url(path) + "\": ", 0), 0u);
      } else {
        EXPECT_EQ(err, c.error);
      }
      ExpectRecord(recs[i], "WARN", "Upload attempt failed",
                   {{"file", file}, {"attempt", i + 1}, {"error", err}});
    }
    // The closing error repeats the text of the fifth attempt, the last one, at index 4.
    ExpectRecord(
        recs[5], "ERROR", "Failed to upload file after multiple retries",
        {{"file", file}, {"error", recs[4]["error"]}, {"status", "failed"}});
    ExpectRecord(
        recs[6], "INFO",
        "Quarantine disabled, keeping failed file in original directory",
        {{"file", file}, {"status", "failed_not_quarantined"}});
    EXPECT_EQ(ReadText(file), "%PDF");
  }
}

TEST_F(UploaderTest, SuccessAtTheThirdAttemptAfterPausesOfOneAndTwo) {
  attempt_pause_ = 1s;
  HttpPeer peer(Json{
      {"/p",
       {Json{{"status", 500}}, Json{{"status", 503}}, Json{{"status", 201}}}}});
  auto up = MakeTimed(dir_ / "q");
  std::string file = Pdf("1234_report.pdf");
  up->UploadPDF(file, peer.Url("/p"), "key");
  // The waits must follow the order of the attempts: the second pause cannot be timed until the
  // first has run out and the second attempt has failed.
  PassPause(file, 1);
  PassPause(file, 2);
  up->Wait();
  auto recs = ForFile(log_, file);
  EXPECT_EQ(Messages(recs), (std::vector<std::string>{"Upload attempt failed",
                                                      "Upload attempt failed",
                                                      "Upload finished"}));
  EXPECT_EQ(recs[0]["attempt"], 1);
  EXPECT_EQ(recs[1]["attempt"], 2);
  EXPECT_EQ(log_.With("File sent successfully").size(), 1u);
  EXPECT_EQ(peer.Requests().size(), 3u);
  // Attempts start at 0 s, after 1 s, and after a further 2 s. The end also falls at 3 s, since no
  // pause follows a success.
  EXPECT_EQ(AttemptTimes(file),
            (std::vector<std::chrono::nanoseconds>{0s, 1s, 3s}));
  EXPECT_EQ(EndTime(file), 3s);
  struct stat st;
  EXPECT_NE(stat((dir_ / "q").c_str(), &st), 0);  // no quarantine at all
}

TEST_F(UploaderTest, FiveFailuresThenQuarantineIntoNewDirectories) {
  attempt_pause_ = 1s;
  HttpPeer peer(Json{{"*", {Json{{"status", 500}, {"body", "oops"}}}}});
  // Three levels are absent, so the quarantine step has to create the parents as well as the
  // directory itself.
  std::string quarantine = dir_ / "missing/parent/quarantine";
  auto up = MakeTimed(quarantine);
  std::string file = Pdf("77.pdf", "content at quarantine time");
  up->UploadPDF(file, peer.Url("/p"), "key");
  for (int n = 1; n <= 5; n++) PassPause(file, n);
  up->Wait();
  EXPECT_EQ(peer.Requests().size(), 5u);
  // The starts are the running sums of the pauses: 1, 1 + 2 = 3, 3 + 4 = 7 and 7 + 8 = 15 seconds.
  EXPECT_EQ(AttemptTimes(file),
            (std::vector<std::chrono::nanoseconds>{0s, 1s, 3s, 7s, 15s}));
  // The sixteen-fold pause after the fifth failure comes before the end.
  EXPECT_EQ(EndTime(file), 31s);

  auto recs = ForFile(log_, file);
  std::string dest = quarantine + "/77.pdf";
  ASSERT_EQ(Messages(recs),
            Plus(kFiveFailures, {"Copied failed file to quarantine"}));
  ExpectRecord(
      recs[6], "INFO", "Copied failed file to quarantine",
      {{"file", file}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
  EXPECT_EQ(ReadText(dest), "content at quarantine time");
  EXPECT_EQ(ReadText(file), "content at quarantine time");
  // The umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // modes are then right under any umask; with 022, directories get 0755 and the copy 0644.
  mode_t mask = umask(0);
  umask(mask);
  for (std::string d :
       {dir_ / "missing", dir_ / "missing/parent", quarantine}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << d;
  }
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(UploaderTest, CancelBeforeTheFirstAttempt) {
  HttpPeer peer(Json::object());
  auto up = Make(dir_ / "q");
  // Cancel comes before the file is queued, so the task ends without an attempt, a request, a
  // pause or a quarantine copy. The single record in the whole log shows this.
  up->Cancel();
  std::string file = Pdf("1.pdf");
  up->UploadPDF(file, peer.Url("/p"), "key");
  up->Wait();
  auto recs = log_.Records();
  ASSERT_EQ(recs.size(), 1u);
  ExpectRecord(recs[0], "INFO", "Upload cancelled",
               {{"file", file},
                {"reason", "context canceled"},
                {"status", "cancelled"}});
  EXPECT_EQ(peer.Requests().size(), 0u);
}

TEST_F(UploaderTest, CancelInFlightFailsThatAttemptThenThePauseRunsInFull) {
  attempt_pause_ = 1s;
  HttpPeer peer(Json{
      {"/p",
       {Json{{"status", 500}}, Json{{"status", 500}}, Json{{"hang", true}}}}});
  auto up = MakeTimed(dir_ / "q");
  std::string file = Pdf("3.pdf");
  std::string url = peer.Url("/p");
  up->UploadPDF(file, url, "key");
  PassPause(file, 1);
  PassPause(file, 2);
  // Cancel must meet a request that is under way. Waiting until the peer has seen the third one,
  // which it leaves hanging, makes sure of that.
  ASSERT_TRUE(peer.WaitRequests(3));
  up->Cancel();
  // The cancelled attempt counts as a failed one, and its pause of 4 s still has to run out, so
  // the clock must be moved or Wait would not return. The task ends at 3 + 4 = 7 s with no fourth
  // attempt.
  PassPause(file, 3);
  up->Wait();
  EXPECT_EQ(AttemptTimes(file),
            (std::vector<std::chrono::nanoseconds>{0s, 1s, 3s}));
  EXPECT_EQ(EndTime(file),
            7s);  // the fourfold pause after the cancelled attempt
  auto recs = ForFile(log_, file);
  ASSERT_EQ(Messages(recs),
            (std::vector<std::string>{
                "Upload attempt failed", "Upload attempt failed",
                "Upload attempt failed", "Upload cancelled"}));
  ExpectRecord(recs[2], "WARN", "Upload attempt failed",
               {{"file", file},
                {"attempt", 3},
                {"error", "POST \"" + url + "\": context canceled"}});
  EXPECT_EQ(peer.Requests().size(), 3u);
  EXPECT_EQ(log_.Records().size(), 4u);  // no quarantine record
}

TEST_F(UploaderTest, CancelDuringTheLastPauseStillQuarantines) {
  attempt_pause_ = 1s;
  HttpPeer peer(Json{{"*", {Json{{"status", 500}}}}});
  auto up = MakeTimed(dir_ / "q");
  std::string file = Pdf("5.pdf");
  up->UploadPDF(file, peer.Url("/p"), "key");
  for (int n = 1; n <= 4; n++) PassPause(file, n);
  // Waits for the fifth pause without letting it run out, so that Cancel falls inside it. With all
  // five attempts used up, the task ends as a failure and not as cancelled.
  ASSERT_TRUE(WaitPause(file, 5));
  up->Cancel();
  Pass(16s);
  up->Wait();
  EXPECT_EQ(EndTime(file), 31s);
  EXPECT_EQ(Messages(ForFile(log_, file)),
            Plus(kFiveFailures, {"Copied failed file to quarantine"}));
  EXPECT_EQ(ReadText(dir_ / "q/5.pdf"), "%PDF");
}

TEST_F(UploaderTest, TimeoutLimitsEachAttempt) {
  exchange_limit_ = 200ms;
  HttpPeer peer(Json{{"*", {Json{{"hang", true}}}}});
  auto up = Make("");
  std::string file = Pdf("slow.pdf");
  // This test runs on real time, because the limit on an exchange is kept by libcurl and not by
  // the manual clock.
  auto t0 = Clock::now();
  up->UploadPDF(file, peer.Url("/p"), "key");
  up->Wait();
  // libcurl counts its limit in whole milliseconds, so an attempt may end
  // up to a millisecond short of it.
  EXPECT_GE(Clock::now() - t0, 5 * (200ms - 1ms) + 31 * attempt_pause_);
  auto recs = log_.With("Upload attempt failed");
  ASSERT_EQ(recs.size(), 5u);
  for (auto& r : recs) {
    std::string err = r["error"];
    EXPECT_NE(err.find(", then no answer for 0.2 s"), std::string::npos) << err;
  }
}

TEST_F(UploaderTest, EveryAttemptReadsTheFileAnewAndTheFormParses) {
  attempt_pause_ = 1s;
  HttpPeer peer(Json{{"/pdf", {Json{{"status", 500}}, Json{{"status", 201}}}}});
  auto up = MakeTimed("");
  std::string file = Pdf("2024-0815_report.pdf", "first version");
  up->UploadPDF(file, peer.Url("/pdf"), "key");
  // The file is rewritten while the pause is running, so the first attempt has read the old
  // content and the second has yet to open the file.
  ASSERT_TRUE(WaitPause(file, 1));
  WriteText(file, std::string("corrected\0\xff", 11));
  Pass(1s);
  up->Wait();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const char* want[] = {"first version", "corrected\0\xff"};
  // The lengths are given apart because the second content holds a NUL byte, at which a conversion
  // from a C string would stop: 9 letters, the NUL and \xff make 11.
  size_t len[] = {13, 11};
  for (size_t i = 0; i < 2; i++) {
    const Json& form = reqs[i]["form"];
    ASSERT_TRUE(reqs[i].contains("form")) << reqs[i].dump();
    // The id comes from the file name: 2024-0815_report.pdf gives the part before the underscore,
    // with the dash turned into a space.
    EXPECT_EQ(form["fields"]["incidentId"], Json::array({"2024 0815"}));
    const Json& f = form["files"]["file"][0];
    EXPECT_EQ(f["filename"], "2024-0815_report.pdf");
    EXPECT_EQ(f["content_type"], "application/octet-stream");
    EXPECT_EQ(testing::Base64Decode(f["data_b64"]),
              std::string(want[i], len[i]));
    std::string ct = testing::Header(reqs[i], "Content-Type");
    EXPECT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  }
  EXPECT_EQ(
      Messages(ForFile(log_, file)),
      (std::vector<std::string>{"Upload attempt failed", "Upload finished"}));
}

TEST_F(UploaderTest, QuarantineFailures) {
  HttpPeer peer(Json{{"*", {Json{{"status", 500}}}}});
  WriteText(dir_ / "plainfile", "x");
  {
    // The quarantine directory cannot be created.
    std::string q = dir_ / "plainfile/q";
    auto up = Make(q);
    std::string file = Pdf("a.pdf");
    up->UploadPDF(file, peer.Url("/p"), "key");
    up->Wait();
    // This record names the directory and not the file, so it is looked up by its message.
    auto recs = log_.With("Failed to create quarantine directory");
    ASSERT_EQ(recs.size(), 1u);
    std::string err = recs[0]["error"];
    EXPECT_EQ(err.rfind("mkdir ", 0), 0u) << err;
    EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
    ExpectRecord(recs[0], "ERROR", "Failed to create quarantine directory",
                 {{"dir", q}, {"error", err}});
  }
  {
    // The file is deleted before the quarantine step.
    auto up = MakeTimed(dir_ / "q");
    std::string file = Pdf("b.pdf");
    up->UploadPDF(file, peer.Url("/p"), "key");
    for (int n = 1; n <= 4; n++) PassPause(file, n);
    // Deleting the file only once the fifth pause has begun leaves the five attempts their file,
    // so they fail on status 500 and only the copy misses it.
    ASSERT_TRUE(WaitPause(file, 5));
    ASSERT_EQ(unlink(file.c_str()), 0);
    Pass(16 * attempt_pause_);
    up->Wait();
    auto recs = ForFile(log_, file);
    ASSERT_EQ(Messages(recs),
              Plus(kFiveFailures, {"Failed to copy file to quarantine"}));
    ExpectRecord(recs[6], "ERROR", "Failed to copy file to quarantine",
                 {{"file", file},
                  {"dest", dir_ / "q/b.pdf"},
                  {"error", "open " + file + ": no such file or directory"}});
    struct stat st;
    EXPECT_NE(stat((dir_ / "q/b.pdf").c_str(), &st), 0);
  }
}

TEST_F(UploaderTest, KeyWithControlCharactersIsNeverSent) {
  HttpPeer peer(Json::object());
  auto up = Make(dir_ / "q");
  std::string file = Pdf("k.pdf");
  std::string url = peer.Url("/p");
  // A CR LF in the key would end the Authorization header and start another one. The attempts fail
  // before a request goes out, but they count as ordinary failures, so the file still goes through
  // all retries into quarantine.
  up->UploadPDF(file, url, "s3cr3t\r\nX-Injected: yes");
  up->Wait();
  EXPECT_EQ(peer.Requests().size(), 0u);
  auto recs = ForFile(log_, file);
  ASSERT_EQ(Messages(recs),
            Plus(kFiveFailures, {"Copied failed file to quarantine"}));
  EXPECT_EQ(
      recs[0]["error"],
      "POST \"" + url + "\": invalid header field value for \"Authorization\"");
  std::string all = ReadText(dir_ / "q/../q/k.pdf");
  EXPECT_EQ(all, "%PDF");
  // Looks through the whole log and not just this file's records, since the key must not appear in
  // an error text or in any attribute.
  for (auto& r : log_.Records()) {
    EXPECT_EQ(r.dump().find("s3cr3t"), std::string::npos) << r.dump();
  }
}

TEST_F(UploaderTest, JsonFileInvalidThenCorrectedIsSentMapped) {
  attempt_pause_ = 1s;
  HttpPeer peer(Json::object());
  auto up = MakeTimed(dir_ / "q");
  std::string file = dir_ / "1234.json";
  WriteText(file, "{\"casenumber\": 12");  // still being written
  std::string url = peer.Url("/api/incident/generic");
  up->UploadJSON(file, url, "key");
  // The first attempt must have failed on the cut-off text before the file is completed. Only the
  // second attempt reaches the peer, which is why one request is expected later on.
  ASSERT_TRUE(WaitPause(file, 1));
  WriteText(file, "{\"casenumber\": 12, \"caseheadword\": \"<Fire>\"}");
  Pass(1s);
  up->Wait();
  auto recs = ForFile(log_, file);
  ASSERT_EQ(Messages(recs), (std::vector<std::string>{"Upload attempt failed",
                                                      "Upload finished"}));
  std::string err = recs[0]["error"];
  EXPECT_EQ(err.rfind("invalid JSON in 1234.json: ", 0), 0u) << err;
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testing::Body(reqs[0]),
            "{\"incidentId\":12,\"incidentTitle\":\"\\u003cFire\\u003e\"}");
  EXPECT_EQ(testing::Header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(testing::Header(reqs[0], "Authorization"), "Bearer key");
}

TEST_F(UploaderTest, InvalidJsonEndsInQuarantine) {
  HttpPeer peer(Json::object());
  auto up = Make(dir_ / "q");
  std::string file = dir_ / "bad.json";
  // This text is well-formed JSON but an array and not an object, so the attempts fail in
  // preparation and no request is made.
  WriteText(file, "[1,2]");
  up->UploadJSON(file, peer.Url("/api/incident/generic"), "key");
  up->Wait();
  EXPECT_EQ(peer.Requests().size(), 0u);
  auto recs = ForFile(log_, file);
  ASSERT_EQ(Messages(recs),
            Plus(kFiveFailures, {"Copied failed file to quarantine"}));
  EXPECT_EQ(ReadText(dir_ / "q/bad.json"), "[1,2]");
}

TEST_F(UploaderTest, HTTPErrorCarriesStatusAndBody) {
  // The body holds a NUL byte, so its length of 4 is given explicitly. The expected text is 35
  // bytes of prefix plus these 4, which makes 39.
  Error e = NewHTTPError(500, std::string("o\0ps", 4));
  EXPECT_EQ(e.text(),
            std::string("HTTP Error: status code 500, body: o\0ps", 39));
  // The typed error must still be found after a text has been put in front of it, so that callers
  // can read the status and body from a wrapped error.
  const HTTPError* d = Error::Wrap("x: ", e).Find<HTTPError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status_code, 500);
  EXPECT_EQ(d->body, std::string("o\0ps", 4));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// What the outcome listener heard, in order.
struct Outcomes {
  // Guards got while the uploader is running. The tests read got without the lock, but only after
  // Wait has returned.
  std::mutex mu;
  std::vector<
      std::tuple<std::string, std::optional<FileIdentity>, UploadOutcome>>
      got;
  // The listener holds a pointer to this object, so an Outcomes has to be declared before the
  // uploader that uses it and thus outlive it.
  OutcomeListener Listener() {
    return [this](const std::string& f, const std::optional<FileIdentity>& id,
                  UploadOutcome o) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(f, id, o);
    };
  }
};

// Builds the expected identity from device, inode, size and modification time in nanoseconds. It
// matches only as long as the file has not been written or replaced since it was sent.
FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return FileIdentity{static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino), st.st_size,
                      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The streamed form is the in-memory form byte for byte, whatever the
// file's size against the read chunks; and the listener hears each task once
// with the identity of the file that was sent.
TEST_F(UploaderTest, StreamedFormIsTheInMemoryFormOnTheWire) {
  HttpPeer peer(Json{{"*", {Json{{"status", 201}}}}});
  Outcomes outcomes;
  auto made = Uploader::NewUploader("", Options(), outcomes.Listener());
  ASSERT_TRUE(made.ok());
  auto up = std::move(*made);
  std::vector<std::string> files;
  // The sizes are 0, 5, 131071, 393221 and 3145729 bytes: an empty file, a tiny one, one byte
  // short of 128 KiB, three times 128 KiB with a rest of 5, and one byte over 3 MiB.
  for (size_t size : {size_t{0}, size_t{5}, size_t{(128 << 10) - 1},
                      size_t{(128 << 10) * 3 + 5}, size_t{(3 << 20) + 1}}) {
    std::string content(size, '\0');
    // With i * 13 alone the bytes would repeat every 256, and two blocks of 128 KiB put in the
    // wrong order would look the same. The i / 7 term makes them differ.
    for (size_t i = 0; i < size; i++) content[i] = char(i * 13 + i / 7);
    // The size in the name tells the files apart, and the quote makes the name need escaping in
    // the form's header.
    files.push_back(Pdf("2024-" + std::to_string(size) + "_r\"x.pdf", content));
    up->UploadPDF(files.back(), peer.Url("/p"), "key");
  }
  up->Wait();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), files.size());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    Result<MultipartBody> want = BuildMultipartBody(f);
    ASSERT_TRUE(want.ok());
    std::string want_boundary =
        want->content_type.substr(want->content_type.find('=') + 1);
    const Json* sent = nullptr;
    for (auto& r : reqs) {
      // Requests may arrive in another order than the files were queued, so each one is found by
      // the escaped file name in its body.
      if (testing::Body(r).find(EscapeQuotes(BaseName(f))) !=
          std::string::npos) {
        sent = &r;
      }
    }
    ASSERT_NE(sent, nullptr);
    std::string type = testing::Header(*sent, "Content-Type");
    std::string boundary = type.substr(type.find('=') + 1);
    std::string body = want->body;
    // The form built here and the form that was sent have boundaries of their own. The sent one is
    // put in at each place where the other stands, after which the two bodies must be equal.
    for (size_t at = 0;
         (at = body.find(want_boundary, at)) != std::string::npos;) {
      body.replace(at, want_boundary.size(), boundary);
    }
    // Compares inside EXPECT_TRUE, since EXPECT_EQ would print both bodies on a mismatch, and
    // these can be over 3 MiB.
    EXPECT_TRUE(testing::Body(*sent) == body);
    EXPECT_EQ(testing::Header(*sent, "Content-Length"),
              std::to_string(body.size()));
  }
  ASSERT_EQ(outcomes.got.size(), files.size());
  for (auto& [f, id, o] : outcomes.got) {
    EXPECT_EQ(o, UploadOutcome::kDelivered);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(*id == IdentityOf(f));
  }
}

// A directory, FIFO, link or socket under a watched name gets one record and
// nothing else: no attempt, no pause, no quarantine, nothing for the journal.
// A name that stops being a regular file between attempts ends the same way,
// and a regular file written there later is sent as usual.
TEST_F(UploaderTest, WhatIsNoRegularFileIsNamedOnceAndNeverSent) {
  HttpPeer peer(Json{{"/fail", {Json{{"status", 500}}}}});
  TempDir secret_dir;
  // The target of link.pdf lies outside the upload directory. Its text is searched for in the log
  // at the end, to show that the link was not followed and quoted.
  WriteText(secret_dir / "shadow", "root:secret");
  std::string quarantine = dir_ / "q";
  struct Case {
    std::string name, kind;
  } cases[] = {
      {"dir.json", "directory"},     {"fifo.json", "FIFO"},
      {"link.pdf", "symbolic link"}, {"dangling.json", "symbolic link"},
      {"sock.pdf", "socket"},        {"fifo.pdf", "FIFO"},
  };
  ASSERT_EQ(mkdir((dir_ / "dir.json").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.pdf").c_str(), 0644), 0);
  ASSERT_EQ(
      symlink((secret_dir / "shadow").c_str(), (dir_ / "link.pdf").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir_ / "dangling.json").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir_ / "sock.pdf";
  // Leaves room for the terminating NUL that the copy below includes; a longer temporary path
  // stops the test here.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket file. The name stays on disk after the descriptor is
  // closed.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The race: a regular file fails its first attempt, then a FIFO takes its
  // name before the second.
  std::string turned = Pdf("turned.pdf");
  std::atomic<int> turned_attempts{0};
  UploaderHooks hooks;
  hooks.before_prepare = [&](const std::string& f) {
    // The counter goes up only for turned.pdf, because && skips the right side for other files.
    // The swap happens at exactly the second attempt, before the file is looked at, so the later
    // upload under the same name, a third call, is left alone.
    if (f == turned && ++turned_attempts == 2) {
      ASSERT_EQ(unlink(turned.c_str()), 0);
      ASSERT_EQ(mkfifo(turned.c_str(), 0644), 0);
    }
  };
  Outcomes outcomes;
  auto made =
      NewUploaderWithHooks(quarantine, Options(), outcomes.Listener(), hooks);
  ASSERT_TRUE(made.ok());
  auto up = std::move(*made);
  for (auto& c : cases) {
    std::string f = dir_ / c.name;
    if (c.name.find(".pdf") != std::string::npos) {
      up->UploadPDF(f, peer.Url("/fail"), "key");
    } else {
      up->UploadJSON(f, peer.Url("/fail"), "key");
    }
  }
  up->UploadPDF(turned, peer.Url("/fail"), "key");
  up->Wait();
  close(sock);

  for (auto& c : cases) {
    std::string f = dir_ / c.name;
    auto recs = ForFile(log_, f);
    ASSERT_EQ(recs.size(), 1u) << f;
    ExpectRecord(recs[0], "WARN", "Not a regular file, not uploaded",
                 {{"file", f}, {"kind", c.kind}, {"status", "skipped"}});
  }
  EXPECT_EQ(Messages(ForFile(log_, turned)),
            (std::vector<std::string>{"Upload attempt failed",
                                      "Not a regular file, not uploaded"}));
  EXPECT_EQ(turned_attempts.load(), 2);
  // The files that were not regular from the start caused no request, and the second attempt of
  // turned.pdf stopped before sending.
  EXPECT_EQ(peer.Requests().size(), 1u);  // turned.pdf's first attempt
  struct stat st;
  EXPECT_NE(lstat(quarantine.c_str(), &st), 0);
  for (auto& r : log_.Records()) {
    EXPECT_EQ(r.dump().find("root:secret"), std::string::npos) << r.dump();
  }
  // One outcome for each of the six cases and one for turned.pdf, so a task reported twice would
  // show here.
  ASSERT_EQ(outcomes.got.size(), std::size(cases) + 1);
  for (auto& [f, id, o] : outcomes.got) {
    EXPECT_EQ(o, UploadOutcome::kSkipped) << f;
    EXPECT_FALSE(id.has_value()) << f;  // nothing to call finished
  }

  // A regular file under a name that was a FIFO is sent.
  ASSERT_EQ(unlink(turned.c_str()), 0);
  Pdf("turned.pdf", "%PDF now");
  // Uses the same uploader again after Wait. The peer's script has no /ok, and it answers such a
  // path with success.
  up->UploadPDF(turned, peer.Url("/ok"), "key");
  up->Wait();
  EXPECT_EQ(Messages(ForFile(log_, turned)).back(), "Upload finished");
  EXPECT_EQ(outcomes.got.back(),
            std::make_tuple(turned, std::optional(IdentityOf(turned)),
                            UploadOutcome::kDelivered));
}

// A redirect that would turn the upload into a bodiless GET is not followed:
// the attempt fails naming the status and the Location, and suggests the
// api_url the Location points at when it keeps the endpoint's path.
TEST_F(UploaderTest, RedirectsThatWouldDropTheBodyFailNamingTheirLocation) {
  // Long enough to pass the limit of 1024 bytes up to which a Location is quoted.
  std::string long_path = "/" + std::string(3000, 'x');
  Json script = {
      {"/a/301",
       {Json{{"status", 301},
             {"headers", {{"Location", "https://127.0.0.1:{port}/a/301"}}}}}},
      {"/a/302",
       {Json{
           {"status", 302},
           {"headers", {{"Location", "http://api.localhost:{port}/a/302"}}}}}},
      {"/a/303",
       {Json{{"status", 303}, {"headers", {{"Location", "/login?next=x"}}}}}},
      {"/a/same",
       {Json{{"status", 301}, {"headers", {{"Location", "/a/same"}}}}}},
      {"/a/long",
       {Json{{"status", 308}, {"headers", {{"Location", "/a/long2"}}}}}},
      {"/a/long2",
       {Json{{"status", 302}, {"headers", {{"Location", long_path}}}}}},
  };
  HttpPeer peer(script);
  std::string p = std::to_string(peer.port());
  std::string tail = " would drop the upload's body; ";
  std::string https = "https://127.0.0.1:" + p;
  std::string sub = "http://api.localhost:" + p;
  std::string here = "http://127.0.0.1:" + p;
  // An api_url is suggested only where the same path is found at another origin. /a/303 points at
  // a different path and /a/same at its own address, so there the advice is to check the setting.
  // The long Location has here.size() + 3001 bytes; with a five-digit port that is 22 + 3001,
  // which leaves 1999 after the first 1024.
  struct Case {
    std::string path, error;
    size_t requests;
  } cases[] = {
      {"/a/301",
       "redirect 301 to " + https + "/a/301" + tail + "set api_url to " + https,
       5},
      {"/a/302",
       "redirect 302 to " + sub + "/a/302" + tail + "set api_url to " + sub, 5},
      {"/a/303",
       "redirect 303 to " + here + "/login?next=x" + tail + "check api_url", 5},
      {"/a/same",
       "redirect 301 to " + here + "/a/same" + tail + "check api_url", 5},
      {"/a/long",
       "redirect 302 to " + (here + long_path).substr(0, 1024) + "\u2026 (" +
           std::to_string(here.size() + 3001 - 1024) + " more bytes)" + tail +
           "check api_url",
       10},
  };
  auto up = Make(dir_ / "q");
  for (auto& c : cases) {
    // Dropping the three characters of "/a/" gives names such as 301.json, from which the checks
    // below find the file again.
    up->UploadJSON(Pdf(c.path.substr(3) + ".json", "{\"casenumber\":\"1\"}"),
                   peer.Url(c.path), "key");
  }
  up->Wait();
  auto reqs = peer.Requests();
  for (auto& c : cases) {
    std::string file = dir_ / (c.path.substr(3) + ".json");
    SCOPED_TRACE(file);
    auto recs = ForFile(log_, file);
    ASSERT_EQ(Messages(recs),
              Plus(kFiveFailures, {"Copied failed file to quarantine"}));
    for (int i = 0; i < 5; i++) EXPECT_EQ(recs[i]["error"], c.error);
    size_t n = 0;
    for (auto& r : reqs) {
      // Matching by prefix also counts /a/long2 for the case /a/long. Its 308 keeps the method and
      // the body, so it is followed, and each of the five attempts makes two requests: 10 in all.
      if (r["path"].get<std::string>().rfind(c.path, 0) != 0) continue;
      n++;
      EXPECT_EQ(r["method"], "POST");
      EXPECT_NE(testing::Body(r).find("incidentId"), std::string::npos);
    }
    EXPECT_EQ(n, c.requests);
  }
  // Four cases with 5 requests and one with 10 make 30, so a request to any other path, such as
  // /login, would raise the total.
  EXPECT_EQ(reqs.size(), 30u);  // nothing followed to the Locations
}

// Whatever a file's preparation throws is a failed attempt of that file with
// a clear text; the other files and the engine go on.
TEST_F(UploaderTest, ExceptionInPreparationIsAFailedAttempt) {
  HttpPeer peer(Json{{"*", {Json{{"status", 201}}}}});
  Outcomes outcomes;
  std::string bad = dir_ / "bad.json", alloc = dir_ / "alloc.json",
              good = dir_ / "good.json";
  UploaderHooks hooks;
  // The throws happen in the hook and thus at each attempt, so both files use up their five
  // attempts while good.json passes through untouched.
  hooks.before_prepare = [&](const std::string& f) {
    if (f == bad) throw std::runtime_error("broken callback");
    if (f == alloc) throw std::bad_alloc();
  };
  auto made = NewUploaderWithHooks("", Options(), outcomes.Listener(), hooks);
  ASSERT_TRUE(made.ok());
  auto up = std::move(*made);
  for (const std::string& f : {bad, alloc, good}) {
    WriteText(f, "{\"casenumber\":\"1\"}");
    up->UploadJSON(f, peer.Url("/j"), "key");
  }
  up->Wait();
  EXPECT_EQ(peer.Requests().size(), 1u);
  struct Case {
    std::string file, why;
  } cases[] = {{bad, "broken callback"}, {alloc, "out of memory"}};
  for (auto& c : cases) {
    auto recs = ForFile(log_, c.file);
    EXPECT_EQ(Messages(recs),
              Plus(kFiveFailures, {"Quarantine disabled, keeping failed file "
                                   "in original directory"}));
    // A std::exception gives its own what() text, while a failed allocation is reported as "out of
    // memory". Both stand behind the path of the file.
    EXPECT_EQ(recs[0]["error"], "upload " + c.file + ": " + c.why);
  }
  EXPECT_EQ(Messages(ForFile(log_, good)),
            (std::vector<std::string>{"Upload finished"}));
  std::map<std::string, UploadOutcome> ends;
  // The order in which the three tasks end is not fixed, so the outcomes are looked up by file.
  // The map would hide a second outcome for the same file, which is why the size of the list is
  // checked as well.
  for (auto& [f, id, o] : outcomes.got) ends[f] = o;
  EXPECT_EQ(outcomes.got.size(), 3u);
  EXPECT_EQ(ends[bad], UploadOutcome::kGivenUp);
  EXPECT_EQ(ends[good], UploadOutcome::kDelivered);
}

}  // namespace
}  // namespace vorn
