// For tests: holds an action on another thread at a known point until the
// test lets it go, without polling. Header-only, test code.
//
// The action calls Pass(); the test calls AwaitHeld() to know it is there,
// then Open() to let it (and every later Pass) through. Threads: any.
#ifndef VORN_TESTING_GATE_H_
#define VORN_TESTING_GATE_H_

#include <condition_variable>
#include <mutex>

namespace vorn::testing {

class Gate {
 public:
  // Blocks until Open().
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Blocks until an action waits in Pass (or has passed).
  void AwaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // GUARDED_BY(mu_)
  bool open_ = false;  // GUARDED_BY(mu_)
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_GATE_H_
