#include "upload/work_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace vorn {

WorkPool::WorkPool(size_t threads, size_t max_threads)
    : max_threads_(std::max<size_t>({threads, max_threads, 1})) {
  if (threads == 0) threads = 1;
  MutexLock lock(mu_);
  threads_.reserve(max_threads_);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { Run(); });
  started_.store(threads_.size());
}

WorkPool::~WorkPool() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stop_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
  // Destroyed outside the lock: a closure's captures may submit in turn.
  dropped.clear();
}

void WorkPool::Submit(std::function<void()> task) {
  // Notified under the lock: the task may end its owner's last piece of
  // work at once, and the owner may then destroy the pool while this thread
  // would still be signalling the condition variable.
  MutexLock lock(mu_);
  if (stop_) return;
  queue_.push_back(std::move(task));
  if (threads_.size() - running_ < queue_.size() &&
      threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Run(); });
      started_.store(threads_.size());
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for a busy one.
    }
  }
  WakeOneLocked();
}

void WorkPool::WakeOneLocked() {
  if (queue_.empty() || waking_ != 0 || sleeping_ == 0) return;
  waking_++;
  cv_.notify_one();
}

void WorkPool::Run() {
  pthread_setname_np(pthread_self(), "disk-worker");  // for ps and top -H
  MutexLock lock(mu_);
  for (;;) {
    while (!stop_ && queue_.empty()) {
      sleeping_++;
      cv_.wait(lock.Native());
      sleeping_--;
      // A spurious wake-up may take the count of a signalled thread: that
      // only costs one more signal later, never a missed one.
      if (waking_ != 0) waking_--;
    }
    if (stop_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    running_++;
    // This task may stall for minutes: what is left needs another thread.
    WakeOneLocked();
    lock.Unlock();
    // The last line of defence: an escaping exception would end the process.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // its captures go before the lock is taken again
    lock.Lock();
    running_--;
  }
}

}  // namespace vorn
