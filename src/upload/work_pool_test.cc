#include "upload/work_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "testing/wait.h"

namespace vorn {
namespace {

// A gate that holds pool threads the way a stalled read does.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkPool, StalledTasksHoldNoOtherTaskUpToTheBound) {
  struct Case {
    size_t initial, max, stalled;
    bool next_runs;  // a task submitted after the stalled ones runs at once
  } cases[] = {
      {2, 17, 1, true},
      {2, 17, 2, true},
      {2, 17, 16, true},
      {1, 1, 0, true},
      {2, 4, 4, false},
      // Every thread started and asleep: a burst signals one of them, and
      // each thread that takes a task signals the next.
      {17, 17, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "initial " << c.initial << " max "
                                      << c.max << " stalled " << c.stalled);
    Gate gate;
    std::promise<void> ran;
    {
      WorkPool pool(c.initial, c.max);
      for (size_t i = 0; i < c.stalled; i++) pool.Submit([&] { gate.Wait(); });
      pool.Submit([&] { ran.set_value(); });
      auto status =
          ran.get_future().wait_for(std::chrono::seconds(c.next_runs ? 10 : 0));
      EXPECT_EQ(status == std::future_status::ready, c.next_runs);
      EXPECT_LE(pool.threads(), c.max);
      gate.Open();
    }
  }
}

TEST(WorkPool, IdleThreadsAreReusedBeforeNewOnesStart) {
  WorkPool pool(2, 17);
  for (int i = 0; i < 200; i++) {
    std::promise<void> done;
    pool.Submit([&] { done.set_value(); });
    done.get_future().wait();
    // The task's thread is back at the queue before the next one comes; a
    // slow machine (qemu) may take a while to get it there.
    ASSERT_TRUE(testing::WaitFor([&] {
      return pool.idle_threads() == pool.threads();
    })) << i;
  }
  EXPECT_EQ(pool.threads(), 2u);
}

}  // namespace
}  // namespace vorn
