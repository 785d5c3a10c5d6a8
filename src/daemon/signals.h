// Process set-up for a long-running daemon and the capture of SIGINT, SIGTERM
// and SIGHUP through a signalfd.
//
// Threads: call PrepareDaemonProcess and SignalCapture::Start on the main
// thread before any other thread starts, so that every later thread inherits
// the blocked mask and no thread is picked to run the default action of a
// captured signal. Release is called on that same thread.
#ifndef VORN_DAEMON_SIGNALS_H_
#define VORN_DAEMON_SIGNALS_H_

#include <memory>
#include <utility>

#include "base/error.h"
#include "base/files.h"

namespace vorn {

// Ignores SIGPIPE (a closed peer or standard output turns into EPIPE) and
// raises the soft limit on open descriptors to the hard limit. Failures are
// not fatal and are ignored.
void PrepareDaemonProcess();

// While alive and not released, SIGINT, SIGTERM and SIGHUP are blocked in the
// calling thread (and the threads it starts later) and arrive on fd() instead.
class SignalCapture {
 public:
  static Result<std::unique_ptr<SignalCapture>> Start();
  ~SignalCapture();  // releases
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // The descriptor to poll for POLLIN; -1 once released.
  int fd() const { return fd_.get(); }
  // Reads one captured signal without blocking: its number, or 0 when none
  // is pending.
  int Take();
  // Ends the capture: closes fd() and unblocks the three signals in the calling
  // thread, so a further one has its default effect and ends the process.
  // Calling it again does nothing.
  void Release();

 private:
  explicit SignalCapture(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vorn

#endif  // VORN_DAEMON_SIGNALS_H_
