// Clock: where the program's timing code reads the time, so that tests can
// own it.
//
// A thread that waits for a deadline asks the clock how long it may block
// for real (RealTimeUntil) and blocks in its own primitive: a condition
// variable, poll(), epoll_wait. For the monotonic clock that is the time
// left; a clock that moves only when told to answers "until woken", and after
// each of its jumps calls the wake functions its waiters registered
// (OnAdvance), which break those waits. The real clock never calls them, so
// an idle waiter sleeps without periodic wake-ups.
//
// The boot clock (CLOCK_BOOTTIME) is monotonic too, and also counts the time
// the machine was suspended. A real wait (a condition variable, poll()) runs
// on the monotonic clock, which stops during a suspend, so the boot clock
// answers at most kLongestBootWait: a long wait looks at the clock again at
// least that often and ends soon after a resume that made it due.
//
// Ownership: Clock::Real() and Clock::Boot() live for the whole process.
// Whoever takes a Clock* keeps it alive while using it; a Subscription
// unregisters its wake function when destroyed. Threads: every method may be
// called from any thread. A wake function runs on the thread that moved the
// clock, with the clock's registry locked: it must only wake its waiter (take
// the waiter's lock, notify, return) and must not call back into the clock,
// except Now().
#ifndef VORN_BASE_CLOCK_H_
#define VORN_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorn {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Unregisters a wake function when destroyed. Movable, not copyable.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Clock* clock, uint64_t id) : clock_(clock), id_(id) {}
    Subscription(Subscription&& o) noexcept : clock_(o.clock_), id_(o.id_) {
      o.clock_ = nullptr;
    }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }

    // Unregisters now; no wake function of this subscription runs after it.
    void Reset();

   private:
    Clock* clock_ = nullptr;
    uint64_t id_ = 0;
  };

  virtual ~Clock() = default;

  // The monotonic clock of the process.
  static Clock* Real();
  // The boot clock: what pauses of minutes to hours and the span of a file's
  // new rounds are counted on.
  static Clock* Boot();
  static constexpr std::chrono::seconds kLongestBootWait{60};

  virtual TimePoint Now() const = 0;

  // How long a waiter may block in a real wait before deadline can have
  // come: zero once it has; nullopt when only a wake function can end the
  // wait (the clock moves by jumps).
  virtual std::optional<std::chrono::nanoseconds> RealTimeUntil(
      TimePoint deadline) const = 0;

  // Calls wake after each jump of this clock until the Subscription ends.
  virtual Subscription OnAdvance(std::function<void()> wake) = 0;

 protected:
  virtual void Unsubscribe(uint64_t id) = 0;
};

}  // namespace vorn

#endif  // VORN_BASE_CLOCK_H_
