// WorkPool: the threads for the blocking work the upload engine must never
// do itself (opening, measuring, reading and mapping files; quarantine
// copies).
//
// A file on a dying SD card or a hung network mount can hold a thread in one
// read for seconds or minutes, so a task never waits behind a stalled one:
// when work arrives and no thread is idle, the pool starts one more, up to a
// fixed bound. Threads are never retired (an idle thread sleeps on the
// condition variable without a timeout), so an idle pool wakes nobody, and a
// burst of ten thousand files queues ten thousand small closures, not threads.
//
// Wake-ups are shared out: a thread is signalled only when none is already
// on its way to the queue, and a thread that takes a task signals the next
// while tasks are left. So a burst handed in at once costs its submitter one
// signal, a thread that finishes quickly takes the next task without
// sleeping, and still no queued task waits behind a running one longer than
// one thread's wake-up.
//
// Tasks must not throw; one that does anyway is caught at the thread's entry
// and dropped, so no exception leaves a pool thread (the caller's own guard is
// what turns a failure into a result).
//
// Threads: Submit may be called from any thread, pool tasks included. The
// destructor runs on the owner's thread: it waits for the running tasks and
// discards the queued ones without running them.
#ifndef VORN_UPLOAD_WORK_POOL_H_
#define VORN_UPLOAD_WORK_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace vorn {

// Threads started with the pool: enough for the ordinary flow of small files.
inline constexpr size_t kDiskWorkers = 2;
// The most the pool ever runs, whatever the number of exchanges in flight:
// the engine lets at most 8 requests be made (kMaxPreparing) and 8 streamed
// bodies be sent (kMaxStreamsInFlight) at once, each with one piece of disk
// work out; 16 stalled files must not stop a seventeenth, and beyond that the
// disk itself is the fault.
inline constexpr size_t kMaxDiskWorkers = 17;

class WorkPool {
 public:
  explicit WorkPool(size_t threads = kDiskWorkers,
                    size_t max_threads = kMaxDiskWorkers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads started so far (for tests and benchmarks).
  size_t threads() const { return started_.load(); }
  // Threads waiting for work (for tests): a thread that has just finished a
  // task counts as busy until it is back at the queue.
  size_t idle_threads() {
    MutexLock lock(mu_);
    return threads_.size() - running_;
  }

 private:
  void Run();
  // Signals one sleeping thread when tasks wait and none is on its way.
  void WakeOneLocked() REQUIRES(mu_);

  const size_t max_threads_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  // Threads inside a task: the others take the queued tasks, so a new
  // thread starts only when the queue outgrows them.
  size_t running_ GUARDED_BY(mu_) = 0;
  // Threads waiting on cv_, and those signalled that have not yet woken.
  size_t sleeping_ GUARDED_BY(mu_) = 0;
  size_t waking_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::atomic<size_t> started_{0};
};

}  // namespace vorn

#endif  // VORN_UPLOAD_WORK_POOL_H_
