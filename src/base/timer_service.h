// TimerService: one thread that runs the actions of any number of one-shot
// timers, in deadline order.
//
// A timer is armed with a duration and runs its action once that duration has
// passed. Resetting a timer gives it a new deadline, whether it is still
// pending (it is postponed) or has already fired (it is armed again and its
// action runs once more). Deadlines live in a min-heap; each heap entry
// carries the generation of its timer so entries left behind by a reset are
// told apart and skipped.
//
// Actions run on the service's thread with no lock of the service held, one
// after the other, so they must return promptly.
//
// Time comes from the Clock given at construction: the boot clock in the
// program (RunDaemon makes one service on it), a manual clock in tests, which
// then move time explicitly and call Settle to let the actions that came due
// run. With nothing armed the thread sleeps until a Start or Reset; otherwise
// it sleeps until the next deadline (on the boot clock, a minute at most: see
// base/clock.h), and never wakes periodically.
//
// Ownership: a Timer is shared by whoever holds its handle and, while it is
// armed, by the service. The service's thread starts with the first timer
// and is joined by the destructor. The clock must outlive the service.
// Threads: Start, Reset and Armed may be called from any thread, actions
// included; Settle from any thread but the service's.
#ifndef VORN_BASE_TIMER_SERVICE_H_
#define VORN_BASE_TIMER_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vorn {

class TimerService {
 public:
  class Timer;
  using TimerHandle = std::shared_ptr<Timer>;

  explicit TimerService(Clock* clock = Clock::Real());
  ~TimerService();  // drops pending timers and joins the thread
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // A new timer, armed to run action after delay.
  TimerHandle Start(std::chrono::nanoseconds delay,
                    std::function<void()> action);
  // Arms t to run its action delay from now, pending or fired.
  void Reset(const TimerHandle& t, std::chrono::nanoseconds delay);

  // Number of timers armed now (for tests and benchmarks).
  size_t Armed();

  // Returns once every action due at the clock's present time has run and
  // the thread waits for a later deadline or for nothing. Meant for a clock
  // that moves by jumps: after a jump, the actions it made due have all run
  // when Settle returns. Never returns while an action is blocked.
  void Settle();

 private:
  struct Entry {
    Clock::TimePoint deadline;
    uint64_t generation;
    TimerHandle timer;
    bool operator>(const Entry& o) const { return deadline > o.deadline; }
  };

  // True when it pushed a heap entry (a postponement only notes the later
  // deadline).
  bool ArmLocked(const TimerHandle& t, Clock::TimePoint deadline) REQUIRES(mu_);
  // Sleeps on cv_ until deadline (or until woken when there is none).
  void WaitLocked(MutexLock& lock, std::optional<Clock::TimePoint> deadline)
      REQUIRES(mu_);
  void Run();

  Clock* const clock_;
  Mutex mu_;
  std::condition_variable cv_;       // wakes the thread: new work, time moved
  std::condition_variable settled_;  // the thread went back to sleep
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_
      GUARDED_BY(mu_);
  size_t armed_ GUARDED_BY(mu_) = 0;
  // The thread sleeps and nothing has changed since it looked.
  bool idle_ GUARDED_BY(mu_) = true;
  // The thread sleeps until sleep_until_ (nullopt: until woken). A deadline
  // later than that changes nothing it would do now, so it is not woken.
  bool sleeping_ GUARDED_BY(mu_) = false;
  std::optional<Clock::TimePoint> sleep_until_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Start
  Clock::Subscription advanced_;        // wakes the thread when the clock jumps
};

class TimerService::Timer {
 public:
  explicit Timer(std::function<void()> action) : action_(std::move(action)) {}

 private:
  friend class TimerService;
  const std::function<void()> action_;
  // Guarded by the service's mu_ (which the analysis cannot name from here):
  uint64_t generation_ = 0;          // the generation of the live heap entry
  Clock::TimePoint entry_deadline_;  // the live heap entry's deadline
  Clock::TimePoint deadline_;        // when to fire; never before the entry's
  bool armed_ = false;
};

}  // namespace vorn

#endif  // VORN_BASE_TIMER_SERVICE_H_
