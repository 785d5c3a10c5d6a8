// WorkPool: a small fixed set of threads for the blocking work the upload
// engine must never do itself (opening, measuring, reading and mapping
// files; quarantine copies).
//
// The number of threads is fixed at construction and never grows with the
// load: a burst of ten thousand files queues ten thousand small closures, not
// threads. A slow disk holds one thread while the others go on.
//
// Tasks must not throw; one that does anyway is caught at the thread's entry
// and dropped, so no exception leaves a pool thread (the caller's own guard is
// what turns a failure into a result).
//
// Threads: Submit may be called from any thread, pool tasks included. The
// destructor runs on the owner's thread: it waits for the running tasks and
// discards the queued ones without running them.
#ifndef VORN_PLATFORM_WORK_POOL_H_
#define VORN_PLATFORM_WORK_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {

// Two threads: one may sit in a stalled read while the other serves every
// other file.
inline constexpr size_t kDiskWorkers = 2;

class WorkPool {
 public:
  explicit WorkPool(size_t threads = kDiskWorkers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  bool stop_ = false;                        // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;
};

}  // namespace vorn

#endif  // VORN_PLATFORM_WORK_POOL_H_
