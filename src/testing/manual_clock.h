// For tests: a Clock that stands still until the test moves it, so timing
// code runs exactly and fast, with no real pauses, under emulation too.
//
// Advance moves the time and, before it returns, calls every registered wake
// function; a waiter that saw an earlier time is thus woken to look again.
// Header-only, test code. Threads: any; Advance calls are serialised.
#ifndef VORN_TESTING_MANUAL_CLOCK_H_
#define VORN_TESTING_MANUAL_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vorn::testing {

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary time well after the epoch, so deadlines computed
  // backwards from it stay positive.
  ManualClock() : now_(std::chrono::hours(1)) {}

  TimePoint Now() const override { return TimePoint(now_.load()); }

  std::optional<std::chrono::nanoseconds> RealTimeUntil(
      TimePoint deadline) const override {
    if (deadline <= Now()) return std::chrono::nanoseconds(0);
    return std::nullopt;
  }

  Subscription OnAdvance(std::function<void()> wake) override {
    MutexLock lock(mu_);
    wakes_.emplace(++last_id_, std::move(wake));
    return Subscription(this, last_id_);
  }

  // Moves the time forward by d and wakes every waiter.
  void Advance(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    now_.store(now_.load() +
               std::chrono::duration_cast<TimePoint::duration>(d));
    for (auto& [id, wake] : wakes_) wake();
  }

 protected:
  void Unsubscribe(uint64_t id) override {
    MutexLock lock(mu_);
    wakes_.erase(id);
  }

 private:
  std::atomic<TimePoint::duration> now_;  // since the epoch
  Mutex mu_;
  std::map<uint64_t, std::function<void()>> wakes_ GUARDED_BY(mu_);
  uint64_t last_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_MANUAL_CLOCK_H_
