#include "platform/work_pool.h"

namespace vorn {

WorkPool::WorkPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { Run(); });
}

WorkPool::~WorkPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Destroyed outside the lock: a closure's captures may submit in turn.
  dropped.clear();
}

void WorkPool::Submit(std::function<void()> task) {
  // Notified under the lock: the task may end its owner's last piece of
  // work at once, and the owner may then destroy the pool while this thread
  // would still be signalling the condition variable.
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return;
  queue_.push_back(std::move(task));
  cv_.notify_one();
}

void WorkPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The last line of defence: an escaping exception would end the process.
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace vorn
