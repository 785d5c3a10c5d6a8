// Telling the service manager how the daemon stands: readiness, the start of
// a stop and watchdog pings, each one datagram of "KEY=VALUE" lines sent to
// the AF_UNIX socket systemd names in NOTIFY_SOCKET (a leading "@" names the
// abstract namespace). A few lines of socket code instead of libsystemd.
//
// The watchdog pings come from the event loop itself: it asks PollTimeout how
// long it may block and calls PingIfDue on every turn, so a loop that stops
// turning stops the pings and the service manager restarts the daemon.
// Without a watchdog PollTimeout is -1 and an idle loop never wakes.
//
// Single owner: the event-loop thread. The clock must outlive the notifier.
#ifndef VORN_DAEMON_SERVICE_NOTIFY_H_
#define VORN_DAEMON_SERVICE_NOTIFY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"

namespace vorn {

// Sends message as one datagram to the notification socket named socket
// ("/path" or "@abstract"), without blocking. Errors name the socket.
Error SendServiceNotification(const std::string& socket,
                              std::string_view message);

class ServiceNotifier {
 public:
  // socket: "" when there is no service manager to tell. watchdog: the
  // period within which the manager wants a ping, zero for none.
  ServiceNotifier(std::string socket, std::chrono::microseconds watchdog,
                  Clock* clock = Clock::Real());

  // From the environment the service manager set: NOTIFY_SOCKET,
  // WATCHDOG_USEC, and WATCHDOG_PID, which when present must be this
  // process's pid for the watchdog to be ours. Unusable values turn the
  // part they belong to off.
  static ServiceNotifier FromEnvironment(Clock* clock = Clock::Real());

  bool active() const { return !socket_.empty(); }
  // The time between two pings: a quarter of the period (so two pings fit
  // into any period even when a turn of the loop is slow), zero without a
  // watchdog.
  std::chrono::nanoseconds ping_interval() const { return interval_; }

  // "READY=1": start-up is complete. The watchdog's count starts here.
  Error Ready();
  // "STOPPING=1": the daemon has begun to stop.
  Error Stopping();

  // How long the event loop may block in poll() before the next ping is
  // due, in milliseconds rounded up: 0 when one is due, -1 without a
  // watchdog.
  int PollTimeout() const;
  // Sends "WATCHDOG=1" when a ping is due, else nothing.
  Error PingIfDue();

 private:
  Error Send(std::string_view message);

  std::string socket_;
  std::chrono::nanoseconds interval_;
  Clock* clock_;
  Clock::TimePoint next_ping_;
};

}  // namespace vorn

#endif  // VORN_DAEMON_SERVICE_NOTIFY_H_
