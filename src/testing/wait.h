// Test helper (header-only, linked into vorn_tests only): a bounded wait for
// a condition that another thread or process makes true.
#ifndef VORN_TESTING_WAIT_H_
#define VORN_TESTING_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::testing {

// Polls pred every few milliseconds until it holds or timeout passes; true
// when it held.
inline bool WaitFor(
    const std::function<bool()>& pred,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorn::testing

#endif  // VORN_TESTING_WAIT_H_
