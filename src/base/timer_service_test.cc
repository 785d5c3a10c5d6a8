#include "base/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/gate.h"
#include "testing/manual_clock.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using testing::Gate;
using testing::ManualClock;

// A service on a manual clock, and the actions it ran with the clock's time
// of each run, relative to the fixture's start.
class TimerTest : public ::testing::Test {
 protected:
  std::function<void()> Action(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back({name, clock_.Now() - start_});
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& r : runs_) out.push_back(r.first);
    return out;
  }
  std::vector<milliseconds> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<milliseconds> out;
    for (auto& r : runs_) {
      out.push_back(std::chrono::duration_cast<milliseconds>(r.second));
    }
    return out;
  }
  // Moves time and lets every action it made due run.
  void Advance(milliseconds d) {
    clock_.Advance(d);
    svc_.Settle();
  }

  ManualClock clock_;
  const Clock::TimePoint start_ = clock_.Now();
  TimerService svc_{&clock_};

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::TimePoint::duration>> runs_;
};

TEST_F(TimerTest, FiresEachTimerExactlyAtItsDeadline) {
  svc_.Start(milliseconds(900), Action("c"));
  svc_.Start(milliseconds(300), Action("a"));
  svc_.Start(milliseconds(600), Action("b"));
  // Each action runs when the clock reaches its deadline, not a tick before.
  const struct {
    int advance_ms;
    std::vector<std::string> ran;
  } steps[] = {
      {299, {}},       {1, {"a"}},        {299, {"a"}},
      {1, {"a", "b"}}, {299, {"a", "b"}}, {1, {"a", "b", "c"}},
  };
  int at = 0;
  for (const auto& step : steps) {
    Advance(milliseconds(step.advance_ms));
    at += step.advance_ms;
    EXPECT_EQ(Names(), step.ran) << "at " << at << " ms";
  }
  EXPECT_EQ(Times(),
            (std::vector<milliseconds>{milliseconds(300), milliseconds(600),
                                       milliseconds(900)}));
  EXPECT_EQ(svc_.Armed(), 0u);
}

TEST_F(TimerTest, OneJumpPastSeveralDeadlinesRunsThemInDeadlineOrder) {
  svc_.Start(milliseconds(900), Action("c"));
  svc_.Start(milliseconds(300), Action("a"));
  svc_.Start(milliseconds(600), Action("b"));
  Advance(milliseconds(5000));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(svc_.Armed(), 0u);
}

TEST_F(TimerTest, ZeroDelayAndTimersStartedByActionsRunWithoutAJump) {
  svc_.Start(milliseconds(0), [this] {
    Action("first")();
    svc_.Start(milliseconds(0), Action("second"));
  });
  svc_.Settle();
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Times(),
            (std::vector<milliseconds>{milliseconds(0), milliseconds(0)}));
}

TEST_F(TimerTest, ResetPostponesAPendingTimer) {
  auto t = svc_.Start(milliseconds(250), Action("t"));
  // Each reset pushes the deadline 250 ms past itself: 5 × 15 + 250.
  for (int i = 0; i < 5; ++i) {
    Advance(milliseconds(15));
    svc_.Reset(t, milliseconds(250));
  }
  Advance(milliseconds(249));
  EXPECT_TRUE(Names().empty());
  Advance(milliseconds(1));
  EXPECT_EQ(Times(), std::vector<milliseconds>{milliseconds(325)});
  Advance(milliseconds(10000));
  EXPECT_EQ(Names().size(), 1u);  // postponed, not run twice
  EXPECT_EQ(svc_.Armed(), 0u);
}

TEST_F(TimerTest, ResetToAnEarlierDeadlineFiresEarlier) {
  auto t = svc_.Start(std::chrono::seconds(30), Action("t"));
  svc_.Reset(t, milliseconds(10));
  Advance(milliseconds(10));
  EXPECT_EQ(Times(), std::vector<milliseconds>{milliseconds(10)});
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(Names().size(), 1u);  // the stale 30 s entry is skipped
  EXPECT_EQ(svc_.Armed(), 0u);
}

TEST_F(TimerTest, ResetAfterFiringArmsItAgain) {
  auto t = svc_.Start(milliseconds(5), Action("t"));
  Advance(milliseconds(5));
  EXPECT_EQ(Names().size(), 1u);
  svc_.Reset(t, milliseconds(5));
  EXPECT_EQ(svc_.Armed(), 1u);
  Advance(milliseconds(4));
  EXPECT_EQ(Names().size(), 1u);
  Advance(milliseconds(1));
  EXPECT_EQ(Times(),
            (std::vector<milliseconds>{milliseconds(5), milliseconds(10)}));
}

TEST_F(TimerTest, ResetWhileItsActionRunsRunsItOnceMore) {
  Gate gate;
  std::atomic<int> runs{0};
  auto t = svc_.Start(milliseconds(5), [&] {
    if (++runs == 1) gate.Pass();
  });
  clock_.Advance(milliseconds(5));
  gate.AwaitHeld();
  svc_.Reset(t, milliseconds(5));  // from another thread, mid-action
  gate.Open();
  svc_.Settle();
  EXPECT_EQ(runs, 1);
  Advance(milliseconds(5));
  EXPECT_EQ(runs, 2);
  Advance(milliseconds(100));
  EXPECT_EQ(runs, 2);
}

TEST_F(TimerTest, ManyTimersAndResetsFromSeveralThreads) {
  constexpr int kTimers = 200;
  std::atomic<int> runs{0};
  std::vector<TimerService::TimerHandle> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(svc_.Start(milliseconds(2000 + i % 7), [&] { ++runs; }));
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = k; i < kTimers; i += 4)
        svc_.Reset(timers[i], milliseconds(10 + i % 5));
    });
  }
  for (auto& th : threads) th.join();
  // A fifth of the timers comes due at each of 10..14 ms.
  Advance(milliseconds(9));
  EXPECT_EQ(runs, 0);
  for (int k = 1; k <= 5; ++k) {
    Advance(milliseconds(1));
    EXPECT_EQ(runs, k * kTimers / 5) << "at " << 9 + k << " ms";
  }
  Advance(milliseconds(3000));
  EXPECT_EQ(runs, kTimers);
  EXPECT_EQ(svc_.Armed(), 0u);
}

TEST(TimerServiceTest, DestroyingTheServiceDropsPendingTimers) {
  ManualClock clock;
  std::atomic<int> runs{0};
  TimerService::TimerHandle t;
  {
    TimerService svc(&clock);
    t = svc.Start(std::chrono::seconds(30), [&] { ++runs; });
  }
  clock.Advance(std::chrono::seconds(60));  // reaches no destroyed service
  EXPECT_EQ(runs, 0);
}

// The program's own clock: a timer waits at least its delay of real time.
TEST(TimerServiceTest, OnTheMonotonicClockWaitsTheRealDelay) {
  TimerService svc;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  auto begin = std::chrono::steady_clock::now();
  svc.Start(milliseconds(30), [&] {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(30));
}

// Only a deadline earlier than the one the thread sleeps for wakes it; that
// one must, and a later one must still fire in its turn.
TEST(TimerServiceTest, AnEarlierDeadlineWakesTheSleepingThread) {
  TimerService svc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      fired.push_back(n);
      cv.notify_all();
    };
  };
  auto late = svc.Start(std::chrono::seconds(60), note(0));
  svc.Start(milliseconds(80), note(2));  // later than the next: no wake
  svc.Start(milliseconds(20), note(1));  // earlier than 60 s: wakes it
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vorn
