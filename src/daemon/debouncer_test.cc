#include "daemon/debouncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Gate;
using testing::LogCapture;
using testing::ManualClock;

constexpr milliseconds kDelay(2000);

FsEvent Ev(const std::string& path, uint32_t ops) { return FsEvent{path, ops}; }

// Debouncers on a manual clock; records each handler call with the clock's
// time, relative to the fixture's start.
class DebouncerTest : public ::testing::Test {
 protected:
  Debouncer::Handler Handler() {
    return [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({path, std::chrono::duration_cast<milliseconds>(
                                  clock_.Now() - start_)});
    };
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& c : calls_) out.push_back(c.first);
    return out;
  }
  std::vector<milliseconds> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<milliseconds> out;
    for (auto& c : calls_) out.push_back(c.second);
    return out;
  }
  // Moves time and lets every fire action it made due run.
  void Advance(milliseconds d) {
    clock_.Advance(d);
    timers_.Settle();
  }

  LogCapture log_;
  ManualClock clock_;
  const Clock::TimePoint start_ = clock_.Now();
  TimerService timers_{
      &clock_};  // destroyed first: no action runs after the others go

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, milliseconds>> calls_;
};

TEST_F(DebouncerTest, EventsEverySecondForTenSecondsGiveOneCallAfterTheLast) {
  auto d = NewDebouncer(kDelay, Handler(), &timers_);
  for (int i = 0; i < 10; ++i) {
    if (i > 0) Advance(seconds(1));
    d->Handle(Ev("/j/1234.json", i == 0 ? kOpCreate : kOpWrite));
  }
  Advance(kDelay - milliseconds(1));
  EXPECT_TRUE(Paths().empty());
  Advance(milliseconds(1));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/j/1234.json"});
  EXPECT_EQ(Times(), std::vector<milliseconds>{seconds(11)});
  EXPECT_EQ(d->Pending(), 0u);
  Advance(kDelay * 2);
  EXPECT_EQ(Paths().size(), 1u);
  // Only the INFO record is written; the DEBUG ones are dropped.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "{\"level\":\"INFO\",\"msg\":\"Debouncer: "
                              "event triggered\",\"file\":\"/j/1234.json\"}"});
}

TEST_F(DebouncerTest, TwoFilesGiveTwoCallsEachAfterItsOwnLastEvent) {
  auto d = NewDebouncer(kDelay, Handler(), &timers_);
  d->Handle(Ev("/j/a.json", kOpCreate));
  Advance(seconds(1));
  d->Handle(Ev("/j/b.json", kOpWrite));
  Advance(seconds(1));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/j/a.json"});
  Advance(seconds(1));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/j/a.json", "/j/b.json"}));
  EXPECT_EQ(Times(), (std::vector<milliseconds>{seconds(2), seconds(3)}));
}

TEST_F(DebouncerTest, EventsWithoutCreateOrWriteChangeNothing) {
  auto d = NewDebouncer(kDelay, Handler(), &timers_);
  for (uint32_t ops :
       {0u, uint32_t{kOpChmod}, uint32_t{kOpRename}, uint32_t{kOpRemove},
        uint32_t{kOpRemove | kOpRename | kOpChmod}}) {
    d->Handle(Ev("/j/a.json", ops));
    EXPECT_EQ(d->Pending(), 0u) << FsOpText(ops);
  }
  EXPECT_EQ(timers_.Armed(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
  d->Handle(Ev("/j/a.json", kOpChmod | kOpWrite));  // Write in the set counts
  EXPECT_EQ(d->Pending(), 1u);
  Advance(kDelay);
  EXPECT_EQ(Paths().size(), 1u);
}

// Handle's answer decides the "File event detected" records: the first event
// of each operation in a quiet period is worth one, repeats are not, and the
// next quiet period starts afresh.
TEST_F(DebouncerTest, FirstEventOfEachOperationPerQuietPeriodIsWorthARecord) {
  auto d = NewDebouncer(kDelay, Handler(), &timers_);
  const std::string p = "/j/a.pdf";
  struct Step {
    uint32_t ops;
    bool worth;
  };
  const Step period[] = {
      {kOpCreate, true},
      {kOpWrite, true},
      {kOpWrite, false},
      {kOpChmod, true},
      {kOpChmod, false},
      {kOpWrite, false},
      {kOpCreate | kOpWrite, false},
      {kOpWrite | kOpRename, true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Step& s : period) {
      EXPECT_EQ(d->Handle(Ev(p, s.ops)), s.worth)
          << "round " << round << " " << FsOpText(s.ops);
      Advance(milliseconds(100));
    }
    Advance(kDelay);  // fires: the quiet period ends
    EXPECT_EQ(Paths().size(), static_cast<size_t>(round + 1));
  }
  // Another file has its own period; with no timer running every event is
  // worth a record.
  EXPECT_TRUE(d->Handle(Ev("/j/b.pdf", kOpWrite)));
  EXPECT_TRUE(d->Handle(Ev("/j/c.pdf", kOpChmod)));
  EXPECT_TRUE(d->Handle(Ev("/j/c.pdf", kOpChmod)));
}

TEST_F(DebouncerTest, ExtensionFilterPassesOnlyTheWatchKind) {
  struct Case {
    const char* ext;
    const char* name;
    bool uploaded;
  } cases[] = {
      {".json", "1234.json", true},
      {".json", "1234.JSON", true},
      {".json", ".json", true},
      {".json", "x.json", true},  // a dir too
      {".json", "1234.json.tmp", false},
      {".json", "1234", false},
      {".json", "1234.", false},
      {".json", "1234.pdf", false},
      {".pdf", "1234_r.pdf", true},
      {".pdf", "1234_r.Pdf", true},
      {".pdf", "1234.json", false},
  };
  std::vector<DirWatch> watches = {
      NewDirWatch("/w/j/", kJsonFiles, kDelay, Handler(), &timers_),
      NewDirWatch("/w/p", kPdfFiles, kDelay, Handler(), &timers_)};
  EXPECT_EQ(watches[0].clean_path, "/w/j");
  std::vector<std::string> want;
  for (const Case& c : cases) {
    const DirWatch& w = std::string(c.ext) == ".json" ? watches[0] : watches[1];
    std::string path = w.clean_path + "/" + c.name;
    w.debouncer->Handle(Ev(path, kOpCreate));
    if (c.uploaded) want.push_back(path);
  }
  Advance(kDelay);
  // Every file gets its "event triggered" record, accepted or not.
  EXPECT_EQ(log_.Count("Debouncer: event triggered"), int(std::size(cases)));
  EXPECT_EQ(watches[0].debouncer->Pending() + watches[1].debouncer->Pending(),
            0u);
  std::vector<std::string> got = Paths();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(log_.Count("ignoring"), 0);  // DEBUG, never written
}

TEST_F(DebouncerTest, NewDirWatchWaitsTheQuietTimeItIsGiven) {
  DirWatch w = NewDirWatch("does/not/../exist", kJsonFiles, milliseconds(5),
                           Handler(), &timers_);
  EXPECT_EQ(w.clean_path, "does/exist");
  w.debouncer->Handle(Ev("does/exist/a.json", kOpCreate));
  Advance(milliseconds(4));
  EXPECT_TRUE(Paths().empty());
  Advance(milliseconds(1));
  EXPECT_EQ(Times(), std::vector<milliseconds>{milliseconds(5)});
}

// The state table: an event while the fire action runs re-arms the fired
// timer; the first run still removes the entry, so a further event starts a
// separate timer.
TEST_F(DebouncerTest, EventWhileFiringReArmsTheTimer) {
  Gate gate;
  Debouncer::Handler record = Handler();
  int entered = 0;  // the timer thread's alone
  auto d = NewDebouncer(
      kDelay,
      [&](const std::string& path) {
        record(path);
        if (++entered == 1) gate.Pass();
      },
      &timers_);
  const std::string p = "/j/a.json";
  d->Handle(Ev(p, kOpCreate));
  clock_.Advance(kDelay);
  gate.AwaitHeld();             // firing at 2 s
  EXPECT_EQ(d->Pending(), 1u);  // entry still present
  clock_.Advance(milliseconds(300));
  d->Handle(Ev(p, kOpWrite));  // firing -> firing and re-armed, due at 4.3 s
  gate.Open();
  timers_.Settle();
  EXPECT_EQ(d->Pending(), 0u);  // the first run removed the entry all the same
  Advance(milliseconds(200));
  d->Handle(
      Ev(p, kOpWrite));  // no entry -> a new, separate timer, due at 4.5 s
  EXPECT_EQ(d->Pending(), 1u);
  Advance(milliseconds(1800));
  EXPECT_EQ(Times(),
            (std::vector<milliseconds>{seconds(2), milliseconds(4300)}));
  EXPECT_EQ(d->Pending(), 0u);  // the re-armed run removed the new entry
  Advance(milliseconds(200));
  EXPECT_EQ(Times(), (std::vector<milliseconds>{seconds(2), milliseconds(4300),
                                                milliseconds(4500)}));
  Advance(kDelay * 2);
  EXPECT_EQ(Paths().size(), 3u);
  EXPECT_EQ(d->Pending(), 0u);
  EXPECT_EQ(log_.Count("Debouncer: event triggered"), 3);
}

TEST_F(DebouncerTest, EventAfterRemovalHandlesTheFileAgain) {
  auto d = NewDebouncer(kDelay, Handler(), &timers_);
  d->Handle(Ev("/j/a.json", kOpCreate));
  Advance(kDelay);
  EXPECT_EQ(Paths().size(), 1u);
  EXPECT_EQ(d->Pending(), 0u);
  d->Handle(Ev("/j/a.json", kOpWrite));
  EXPECT_EQ(d->Pending(), 1u);
  Advance(kDelay);
  EXPECT_EQ(Times(), (std::vector<milliseconds>{kDelay, kDelay * 2}));
}

TEST_F(DebouncerTest, TimerOutlivingItsDebouncerDoesNothing) {
  auto d = NewDebouncer(kDelay, Handler(), &timers_);
  d->Handle(Ev("/j/a.json", kOpCreate));
  d.reset();
  Advance(kDelay * 3);
  EXPECT_TRUE(Paths().empty());
  EXPECT_EQ(timers_.Armed(), 0u);
}

}  // namespace
}  // namespace vorn
