#include "daemon/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace vorn {
namespace {

// Runs in a death-test child: capture, read one signal from the descriptor,
// release, then a further signal has its default effect.
void CaptureThenRelease(int sig) {
  auto capture = SignalCapture::Start();
  if (!capture.ok()) _exit(10);
  raise(sig);  // blocked: it waits on the descriptor
  if ((*capture)->Take() != sig) _exit(11);
  if ((*capture)->Take() != 0) _exit(12);
  (*capture)->Release();
  (*capture)->Release();  // no effect the second time
  if ((*capture)->fd() != -1) _exit(13);
  raise(sig);  // now it ends the process
  _exit(0);
}

TEST(DaemonSignalsDeathTest, SecondSignalAfterReleaseKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CaptureThenRelease(SIGINT), ::testing::KilledBySignal(SIGINT),
              "");
  EXPECT_EXIT(CaptureThenRelease(SIGTERM), ::testing::KilledBySignal(SIGTERM),
              "");
}

TEST(DaemonSignalsTest, PrepareIgnoresSigpipeAndLiftsTheDescriptorLimit) {
  struct sigaction old_pipe;
  sigaction(SIGPIPE, nullptr, &old_pipe);
  struct rlimit old_lim;
  getrlimit(RLIMIT_NOFILE, &old_lim);

  PrepareDaemonProcess();
  struct sigaction now;
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);

  sigaction(SIGPIPE, &old_pipe, nullptr);
  setrlimit(RLIMIT_NOFILE, &old_lim);
}

}  // namespace
}  // namespace vorn
