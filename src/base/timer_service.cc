#include "base/timer_service.h"

#include <pthread.h>

#include "base/log.h"

namespace vorn {

TimerService::TimerService(Clock* clock) : clock_(clock) {
  advanced_ = clock_->OnAdvance([this] {
    {
      MutexLock lock(mu_);
      idle_ = false;
    }
    cv_.notify_one();
  });
}

TimerService::~TimerService() {
  advanced_.Reset();
  {
    MutexLock lock(mu_);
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
  Clock::TimePoint deadline =
      clock_->Now() +
      std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
  {
    MutexLock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread(&TimerService::Run, this);
    // A file written again, or the thousandth of a burst, only adds a later
    // deadline: the thread sleeps on for its earlier one.
    if (!ArmLocked(t, deadline) ||
        (sleeping_ && sleep_until_ && *sleep_until_ <= deadline)) {
      return;
    }
    idle_ = false;
  }
  cv_.notify_one();
}

size_t TimerService::Armed() {
  MutexLock lock(mu_);
  return armed_;
}

void TimerService::Settle() {
  MutexLock lock(mu_);
  while (!idle_ && !stopping_) settled_.wait(lock.Native());
}

bool TimerService::ArmLocked(const TimerHandle& t, Clock::TimePoint deadline) {
  if (!t->armed_) {
    t->armed_ = true;
    ++armed_;
  } else if (deadline >= t->entry_deadline_) {
    // Postponed: the live entry stays and is pushed again, with the later
    // deadline, when it comes up. A burst of events on one file thus costs
    // one heap entry, not one per event.
    t->deadline_ = deadline;
    return false;
  }
  t->deadline_ = deadline;
  t->entry_deadline_ = deadline;
  heap_.push(Entry{deadline, ++t->generation_, t});
  return true;
}

void TimerService::WaitLocked(MutexLock& lock,
                              std::optional<Clock::TimePoint> deadline) {
  // Whoever changes what the thread would find (a Start, a Reset, a jump of
  // the clock) clears idle_ under mu_ before waking it, so Settle cannot
  // mistake a thread that has yet to look for one with nothing to do.
  idle_ = true;
  settled_.notify_all();
  std::optional<std::chrono::nanoseconds> left;
  if (deadline) left = clock_->RealTimeUntil(*deadline);
  sleeping_ = true;
  sleep_until_ = deadline;
  if (left) {
    cv_.wait_for(lock.Native(), *left);
  } else {
    cv_.wait(lock.Native());
  }
  sleeping_ = false;
}

void TimerService::Run() {
  pthread_setname_np(pthread_self(), "timers");  // for ps and top -H
  // The records of the timers that fire together go out together, before
  // the thread sleeps again (and outside mu_, which a Reset waits for).
  LogBatch batch;
  MutexLock lock(mu_);
  while (!stopping_) {
    bool would_sleep = heap_.empty() || heap_.top().deadline > clock_->Now();
    if (would_sleep && batch.is_open()) {
      lock.Unlock();
      batch.Close();
      lock.Lock();
      continue;
    }
    if (heap_.empty()) {
      WaitLocked(lock, std::nullopt);
      continue;
    }
    Entry top = heap_.top();
    Timer& t = *top.timer;
    if (!t.armed_ || top.generation != t.generation_) {
      heap_.pop();  // left behind by a reset
      continue;
    }
    if (top.deadline > clock_->Now()) {
      WaitLocked(lock, top.deadline);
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
    lock.Unlock();
    if (!batch.is_open()) batch.Open(logger);
    t.action_();
    top.timer.reset();  // may free the timer, outside the lock
    lock.Lock();
  }
}

}  // namespace vorn
