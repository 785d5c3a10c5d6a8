#include "base/clock.h"

#include <time.h>

#include <algorithm>

namespace vorn {

namespace {

class MonotonicClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  std::optional<std::chrono::nanoseconds> RealTimeUntil(
      TimePoint deadline) const override {
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::nanoseconds(deadline - Now()));
  }

  // The monotonic clock never jumps, so there is nothing to register.
  Subscription OnAdvance(std::function<void()>) override { return {}; }

 protected:
  void Unsubscribe(uint64_t) override {}
};

class BootClock final : public Clock {
 public:
  TimePoint Now() const override {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return TimePoint(std::chrono::seconds(ts.tv_sec) +
                     std::chrono::nanoseconds(ts.tv_nsec));
  }

  std::optional<std::chrono::nanoseconds> RealTimeUntil(
      TimePoint deadline) const override {
    return std::clamp(std::chrono::nanoseconds(deadline - Now()),
                      std::chrono::nanoseconds(0),
                      std::chrono::nanoseconds(kLongestBootWait));
  }

  // Never jumps either: a suspend ends waits by the bound above.
  Subscription OnAdvance(std::function<void()>) override { return {}; }

 protected:
  void Unsubscribe(uint64_t) override {}
};

}  // namespace

Clock* Clock::Boot() {
  static Clock* boot = new BootClock;
  return boot;
}

Clock* Clock::Real() {
  // Never destroyed: timer threads may read it while the process exits.
  static Clock* real = new MonotonicClock;
  return real;
}

Clock::Subscription& Clock::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    clock_ = o.clock_;
    id_ = o.id_;
    o.clock_ = nullptr;
  }
  return *this;
}

void Clock::Subscription::Reset() {
  if (clock_ != nullptr) clock_->Unsubscribe(id_);
  clock_ = nullptr;
}

}  // namespace vorn
