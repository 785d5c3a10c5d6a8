// For tests: holds an action on another thread at a known point until the
// test lets it go, without polling. Header-only, test code.
//
// The action calls Pass(); the test calls AwaitHeld() to know it is there,
// then Open() to let it (and every later Pass) through. Threads: any.
#ifndef VORN_TESTING_GATE_H_
#define VORN_TESTING_GATE_H_

#include <condition_variable>

#include "base/thread_annotations.h"

namespace vorn::testing {

class Gate {
 public:
  // Blocks until Open().
  void Pass() {
    MutexLock lock(mu_);
    held_ = true;
    cv_.notify_all();
    while (!open_) cv_.wait(lock.Native());
  }
  // Blocks until an action waits in Pass (or has passed).
  void AwaitHeld() {
    MutexLock lock(mu_);
    while (!held_) cv_.wait(lock.Native());
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool held_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_GATE_H_
