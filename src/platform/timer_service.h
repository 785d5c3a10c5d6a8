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
// Ownership: a Timer is shared by whoever holds its handle and, while it is
// armed, by the service. The service's thread starts with the first timer
// and is joined by the destructor; Shared() is never destroyed.
// Threads: Start, Reset and Shared may be called from any thread, actions
// included.
#ifndef VORN_PLATFORM_TIMER_SERVICE_H_
#define VORN_PLATFORM_TIMER_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vorn {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  class Timer;
  using TimerHandle = std::shared_ptr<Timer>;

  TimerService() = default;
  ~TimerService();  // drops pending timers and joins the thread
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service that every debouncer shares.
  static TimerService* Shared();

  // A new timer, armed to run action after delay.
  TimerHandle Start(std::chrono::nanoseconds delay, std::function<void()> action);
  // Arms t to run its action delay from now, pending or fired.
  void Reset(const TimerHandle& t, std::chrono::nanoseconds delay);

  // Number of timers armed now (for tests and benchmarks).
  size_t Armed();

 private:
  struct Entry {
    Clock::time_point deadline;
    uint64_t generation;
    TimerHandle timer;
    bool operator>(const Entry& o) const { return deadline > o.deadline; }
  };

  void ArmLocked(const TimerHandle& t, Clock::time_point deadline);
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  size_t armed_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started by the first Start
};

class TimerService::Timer {
 public:
  explicit Timer(std::function<void()> action) : action_(std::move(action)) {}

 private:
  friend class TimerService;
  const std::function<void()> action_;
  // Guarded by the service's mu_:
  uint64_t generation_ = 0;          // the generation of the live heap entry
  Clock::time_point entry_deadline_;  // the live heap entry's deadline
  Clock::time_point deadline_;        // when to fire; never before the entry's
  bool armed_ = false;
};

}  // namespace vorn

#endif  // VORN_PLATFORM_TIMER_SERVICE_H_
