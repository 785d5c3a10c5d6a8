#include "platform/timer_service.h"

namespace vorn {

TimerService* TimerService::Shared() {
  // Never destroyed: timers may still be armed while the process exits.
  static TimerService* shared = new TimerService;
  return shared;
}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerService::TimerHandle TimerService::Start(std::chrono::nanoseconds delay,
                                              std::function<void()> action) {
  auto t = std::make_shared<Timer>(std::move(action));
  Reset(t, delay);
  return t;
}

void TimerService::Reset(const TimerHandle& t, std::chrono::nanoseconds delay) {
  Clock::time_point deadline = Clock::now() + delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread(&TimerService::Run, this);
    ArmLocked(t, deadline);
  }
  cv_.notify_one();
}

size_t TimerService::Armed() {
  std::lock_guard<std::mutex> lock(mu_);
  return armed_;
}

void TimerService::ArmLocked(const TimerHandle& t, Clock::time_point deadline) {
  if (!t->armed_) {
    t->armed_ = true;
    ++armed_;
  } else if (deadline >= t->entry_deadline_) {
    // Postponed: the live entry stays and is pushed again, with the later
    // deadline, when it comes up. A burst of events on one file thus costs
    // one heap entry, not one per event.
    t->deadline_ = deadline;
    return;
  }
  t->deadline_ = deadline;
  t->entry_deadline_ = deadline;
  heap_.push(Entry{deadline, ++t->generation_, t});
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    Entry top = heap_.top();
    Timer& t = *top.timer;
    if (!t.armed_ || top.generation != t.generation_) {
      heap_.pop();  // left behind by a reset
      continue;
    }
    if (top.deadline > Clock::now()) {
      cv_.wait_until(lock, top.deadline);
      continue;
    }
    heap_.pop();
    if (t.deadline_ > top.deadline) {
      t.entry_deadline_ = t.deadline_;
      heap_.push(Entry{t.deadline_, ++t.generation_, top.timer});
      continue;
    }
    t.armed_ = false;
    --armed_;
    lock.unlock();
    t.action_();
    top.timer.reset();  // may free the timer, outside the lock
    lock.lock();
  }
}

}  // namespace vorn
