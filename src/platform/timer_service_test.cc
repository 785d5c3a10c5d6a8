#include "platform/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Records which action ran, and when, relative to the recorder's creation.
class Recorder {
 public:
  std::function<void()> Action(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back({name, Clock::now() - start_});
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& r : runs_) out.push_back(r.first);
    return out;
  }
  Clock::duration At(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_.at(i).second;
  }
  Clock::time_point start() const { return start_; }

 private:
  const Clock::time_point start_ = Clock::now();
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::duration>> runs_;
};

bool WaitUntil(const std::function<bool()>& pred, milliseconds limit = milliseconds(3000)) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(TimerTest, FiresInDeadlineOrderAfterTheDelay) {
  TimerService svc;
  Recorder rec;
  // Far apart, so that a slow start (sanitizers, a loaded machine) cannot
  // reorder them.
  auto c = svc.Start(milliseconds(900), rec.Action("c"));
  auto a = svc.Start(milliseconds(300), rec.Action("a"));
  auto b = svc.Start(milliseconds(600), rec.Action("b"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Names().size() == 3; }));
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_GE(rec.At(0), milliseconds(300));
  EXPECT_GE(rec.At(2), milliseconds(900));
  EXPECT_EQ(svc.Armed(), 0u);
}

TEST(TimerTest, ResetPostponesAPendingTimer) {
  TimerService svc;
  Recorder rec;
  // The delay is long against the pauses between resets, so that only a
  // stall of the test thread longer than it could let the timer fire early.
  auto t = svc.Start(milliseconds(250), rec.Action("t"));
  // Reset repeatedly: each reset pushes the deadline 250 ms past itself.
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(15));
    last = Clock::now();
    svc.Reset(t, milliseconds(250));
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Names().size() == 1; }));
  EXPECT_GE(rec.start() + rec.At(0), last + milliseconds(250));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(rec.Names().size(), 1u);  // postponed, not run twice
}

TEST(TimerTest, ResetToAnEarlierDeadlineFiresEarlier) {
  TimerService svc;
  Recorder rec;
  auto t = svc.Start(std::chrono::seconds(30), rec.Action("t"));
  svc.Reset(t, milliseconds(10));
  ASSERT_TRUE(WaitUntil([&] { return rec.Names().size() == 1; }, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rec.Names().size(), 1u);  // the stale 30 s entry is skipped later
  EXPECT_EQ(svc.Armed(), 0u);
}

TEST(TimerTest, ResetAfterFiringArmsItAgain) {
  TimerService svc;
  Recorder rec;
  auto t = svc.Start(milliseconds(5), rec.Action("t"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Names().size() == 1; }));
  svc.Reset(t, milliseconds(5));
  ASSERT_TRUE(WaitUntil([&] { return rec.Names().size() == 2; }));
}

TEST(TimerTest, ResetWhileItsActionRunsRunsItOnceMore) {
  TimerService svc;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto t = svc.Start(milliseconds(5), [&] {
    if (++runs == 1) {
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
  svc.Reset(t, milliseconds(5));  // from another thread, mid-action
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(runs, 2);
}

TEST(TimerTest, ManyTimersAndResetsFromSeveralThreads) {
  TimerService svc;
  constexpr int kTimers = 200;
  std::atomic<int> runs{0};
  std::vector<TimerService::TimerHandle> timers;
  for (int i = 0; i < kTimers; ++i) {
    // Long enough that none fires before its reset below (which would arm
    // it again and run it twice).
    timers.push_back(svc.Start(milliseconds(2000 + i % 7), [&] { ++runs; }));
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = k; i < kTimers; i += 4) svc.Reset(timers[i], milliseconds(10 + i % 5));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitUntil([&] { return runs == kTimers; }));
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(runs, kTimers);
  EXPECT_EQ(svc.Armed(), 0u);
}

TEST(TimerTest, DestroyingTheServiceDropsPendingTimers) {
  std::atomic<int> runs{0};
  TimerService::TimerHandle t;
  {
    TimerService svc;
    t = svc.Start(std::chrono::seconds(30), [&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
  EXPECT_NE(TimerService::Shared(), nullptr);
  EXPECT_EQ(TimerService::Shared(), TimerService::Shared());
}

}  // namespace
}  // namespace vorn
