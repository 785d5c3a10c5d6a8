/*
 * Turns SIGINT, SIGTERM and SIGHUP from asynchronous interruptions into records read from a
 * descriptor. Start blocks the set and opens a signalfd on it, Take reads one record per call, and
 * Release closes the descriptor and lifts the block. Start and Release both build their mask with
 * CapturedSet, so a signal added there is blocked and unblocked alike.
 */
#include "daemon/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vorn {

namespace {

sigset_t CapturedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A hang-up (the terminal or SSH link of a daemon run by hand is gone) is
  // an orderly stop too, not a silent death mid-upload.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void PrepareDaemonProcess() {
  signal(SIGPIPE, SIG_IGN);
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<std::unique_ptr<SignalCapture>> SignalCapture::Start() {
  sigset_t set = CapturedSet();
  int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (err != 0) return Error("block signals: " + ErrnoText(err));
  UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd.get() < 0) {
    // Saved before another call can overwrite errno. The unblock keeps a failed Start from leaving
    // SIGTERM blocked with no descriptor to read it from.
    err = errno;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Error("signalfd: " + ErrnoText(err));
  }
  return std::unique_ptr<SignalCapture>(new SignalCapture(std::move(fd)));
}

SignalCapture::~SignalCapture() { Release(); }

int SignalCapture::Take() {
  if (fd_.get() < 0) return 0;
  struct signalfd_siginfo info;
  ssize_t n;
  // Only EINTR repeats the read; EAGAIN, meaning nothing is pending, ends the loop and becomes 0.
  do {
    n = read(fd_.get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof info)
             ? static_cast<int>(info.ssi_signo)
             : 0;
}

void SignalCapture::Release() {
  if (fd_.get() < 0) return;
  fd_ = UniqueFd();
  sigset_t set = CapturedSet();
  // A captured signal still pending and unread is delivered as soon as this lifts the block.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vorn
