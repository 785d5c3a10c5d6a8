/*
 * Drives the debouncer against real timers: tests feed it events through Handle, and it passes a
 * settled path to a recording handler on a thread other than the test's. The fixture supplies the
 * recorder, the captured log and one timer service, and sets the global delay that newDirWatch
 * reads. Since calls arrive asynchronously, tests poll for an expected state, and where a surplus
 * call must be ruled out they also sleep past the delay before checking again.
 */
#include "internal/debouncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/globals.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

// Must stay longer than the 10 ms and 20 ms gaps the tests leave between events, or a timer would
// fire before the next event arrives.
constexpr milliseconds kDelay(40);

// Handler calls, with the time of each.
class Calls {
 public:
  Debouncer::Handler Handler() {
    // The closure keeps a bare pointer to this object, so the recorder has to outlive every timer
    // that may still fire. The time is read under the lock, so entries stand in time order.
    return [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({path, Clock::now()});
    };
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& c : calls_) out.push_back(c.first);
    return out;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  Clock::time_point At(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    // Throws when there is no such call yet, so wait for Size() first.
    return calls_.at(i).second;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
};

FsEvent Ev(const std::string& path, uint32_t ops) { return FsEvent{path, ops}; }

class DebouncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A process-wide value, put back in TearDown so that the short delay does not leak into other
    // tests.
    saved_ = DebounceDuration;
    DebounceDuration = kDelay;
  }
  void TearDown() override { DebounceDuration = saved_; }

  LogCapture log_;
  Calls calls_;
  TimerService timers_;  // destroyed first: no action runs after the others go

 private:
  std::chrono::nanoseconds saved_;
};

TEST_F(DebouncerTest, BurstOfEventsGivesOneCallAfterTheLast) {
  auto d = NewDebouncer(kDelay, calls_.Handler(), &timers_);
  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    // Read before Handle, so the timer armed by this event cannot be due earlier than last +
    // kDelay. The ten events span at least 90 ms, over twice the delay: without re-arming, a call
    // would come in mid-burst.
    last = Clock::now();
    d->Handle(Ev("/j/1234.json", i == 0 ? kOpCreate : kOpWrite));
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 1; }));
  EXPECT_GE(calls_.At(0), last + kDelay);
  // The entry outlives the handler call, so one recorded call does not yet mean that the firing is
  // over.
  ASSERT_TRUE(WaitFor([&] { return d->Pending() == 0; }));
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(calls_.Paths(), std::vector<std::string>{"/j/1234.json"});
  // Only the INFO record is written; the DEBUG ones are dropped.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "{\"level\":\"INFO\",\"msg\":\"Debouncer: "
                              "event triggered\",\"file\":\"/j/1234.json\"}"});
}

TEST_F(DebouncerTest, TwoFilesGiveTwoCalls) {
  auto d = NewDebouncer(kDelay, calls_.Handler(), &timers_);
  d->Handle(Ev("/j/a.json", kOpCreate));
  // Shorter than kDelay, so both files are pending together, yet long enough to make a.json due
  // first and the order below predictable.
  std::this_thread::sleep_for(milliseconds(20));
  d->Handle(Ev("/j/b.json", kOpWrite));
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 2; }));
  EXPECT_EQ(calls_.Paths(), (std::vector<std::string>{"/j/a.json", "/j/b.json"}));
}

TEST_F(DebouncerTest, EventsWithoutCreateOrWriteChangeNothing) {
  auto d = NewDebouncer(kDelay, calls_.Handler(), &timers_);
  for (uint32_t ops : {0u, uint32_t{kOpChmod}, uint32_t{kOpRename}, uint32_t{kOpRemove},
                       uint32_t{kOpRemove | kOpRename | kOpChmod}}) {
    d->Handle(Ev("/j/a.json", ops));
    EXPECT_EQ(d->Pending(), 0u) << FsOpText(ops);
  }
  d->Handle(Ev("/j/a.json", kOpChmod | kOpWrite));  // Write in the set counts
  EXPECT_EQ(d->Pending(), 1u);
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 1; }));
}

// The extension runs from the last dot of the final path element and keeps its case: "/j.d/1234"
// gives "" because its dot belongs to the directory.
TEST_F(DebouncerTest, ExtensionOfAPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/j/1234.json", ".json"}, {"/j/1234.JSON", ".JSON"},
      {"/j/.json", ".json"},     {"/j/1234.json.tmp", ".tmp"},
      {"/j/1234", ""},           {"/j/1234.", "."},
      {"/j.d/1234", ""},         {"x.pdf", ".pdf"},
      {"", ""},                  {"/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fileExtension(c.path), c.want) << c.path;
}

// Matching ignores case. Names must be unique within a watch, since two events for one path would
// merge into a single record and the count of 11 would never be reached.
TEST_F(DebouncerTest, ExtensionFilterPassesOnlyTheWatchKind) {
  struct Case {
    const char* ext;
    const char* name;
    bool uploaded;
  } cases[] = {
      {".json", "1234.json", true},      {".json", "1234.JSON", true},
      {".json", ".json", true},          {".json", "x.json", true},  // a dir too
      {".json", "1234.json.tmp", false}, {".json", "1234", false},
      {".json", "1234.", false},         {".json", "1234.pdf", false},
      {".pdf", "1234_r.pdf", true},      {".pdf", "1234_r.Pdf", true},
      {".pdf", "1234.json", false},
  };
  std::vector<dirWatch> watches = {newDirWatch("/w/j/", ".json", calls_.Handler(), &timers_),
                                   newDirWatch("/w/p", ".pdf", calls_.Handler(), &timers_)};
  EXPECT_EQ(watches[0].cleanPath, "/w/j");
  std::vector<std::string> want;
  for (const Case& c : cases) {
    const dirWatch& w = std::string(c.ext) == ".json" ? watches[0] : watches[1];
    std::string path = w.cleanPath + "/" + c.name;
    w.debouncer->Handle(Ev(path, kOpCreate));
    if (c.uploaded) want.push_back(path);
  }
  const size_t n = sizeof cases / sizeof cases[0];
  // Every file gets its "event triggered" record, accepted or not.
  ASSERT_TRUE(WaitFor([&] { return log_.Count("Debouncer: event triggered") == int(n); }));
  // The record alone does not show that a handler has returned; an empty pending count does.
  ASSERT_TRUE(WaitFor([&] {
    return watches[0].debouncer->Pending() + watches[1].debouncer->Pending() == 0;
  }));
  // The timers are armed almost together, so the order of the calls is not part of the check.
  std::vector<std::string> got = calls_.Paths();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(log_.Count("ignoring"), 0);  // DEBUG, never written
}

TEST_F(DebouncerTest, NewDirWatchReadsDebounceDurationWhenBuilt) {
  DebounceDuration = milliseconds(5);
  dirWatch w = newDirWatch("does/not/../exist", ".json", calls_.Handler(), &timers_);
  DebounceDuration = std::chrono::seconds(30);  // later changes do not matter
  EXPECT_EQ(w.cleanPath, "does/exist");
  w.debouncer->Handle(Ev("does/exist/a.json", kOpCreate));
  // The 2 s limit lies far below the 30 s set above, so a watch that picked up the later value
  // would fail here.
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 1; }, milliseconds(2000)));
}

// The state table: an event while the fire action runs re-arms the fired
// timer; the first run still removes the entry, so a further event starts a
// separate timer.
TEST_F(DebouncerTest, EventWhileFiringReArmsTheTimer) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  Calls& calls = calls_;
  auto handler = [&](const std::string& path) {
    calls.Handler()(path);
    // Only the first call blocks, which holds the debouncer in its firing state until the test
    // sets release.
    if (++entered == 1) {
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    }
  };
  auto d = NewDebouncer(kDelay, handler, &timers_);
  const std::string p = "/j/a.json";
  d->Handle(Ev(p, kOpCreate));
  ASSERT_TRUE(WaitFor([&] { return entered == 1; }));  // firing
  EXPECT_EQ(d->Pending(), 1u);                           // entry still present
  Clock::time_point rearmed = Clock::now();
  d->Handle(Ev(p, kOpWrite));  // firing -> firing and re-armed
  release = true;
  ASSERT_TRUE(WaitFor([&] { return d->Pending() == 0; }));  // first run removed it
  // The re-armed timer may still be running, so this path can have two timers at once; with the
  // first run that makes three calls.
  d->Handle(Ev(p, kOpWrite));  // no entry -> a new, separate timer
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 3; }));
  EXPECT_GE(calls_.At(1), rearmed + kDelay);
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(calls_.Size(), 3u);
  EXPECT_EQ(d->Pending(), 0u);
  EXPECT_EQ(log_.Count("Debouncer: event triggered"), 3);
}

TEST_F(DebouncerTest, EventAfterRemovalHandlesTheFileAgain) {
  auto d = NewDebouncer(kDelay, calls_.Handler(), &timers_);
  d->Handle(Ev("/j/a.json", kOpCreate));
  // Both conditions matter: an event sent while the entry still exists would re-arm the old timer
  // instead of starting a new one.
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 1 && d->Pending() == 0; }));
  d->Handle(Ev("/j/a.json", kOpWrite));
  EXPECT_EQ(d->Pending(), 1u);
  ASSERT_TRUE(WaitFor([&] { return calls_.Size() == 2; }));
}

TEST_F(DebouncerTest, TimerOutlivingItsDebouncerDoesNothing) {
  auto d = NewDebouncer(kDelay, calls_.Handler(), &timers_);
  d->Handle(Ev("/j/a.json", kOpCreate));
  // Destroys the debouncer while its timer is still armed in the service, which lives on in the
  // fixture.
  d.reset();
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_EQ(calls_.Size(), 0u);
  EXPECT_EQ(timers_.Armed(), 0u);
}

}  // namespace
}  // namespace vorn
