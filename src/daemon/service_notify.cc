/*
 * Turns the daemon's state into single datagrams and keeps the schedule of the watchdog pings.
 * Ready, Stopping and PingIfDue all go through Send, which succeeds without doing anything when
 * there is no socket name; otherwise each message opens a socket of its own. A zero interval_,
 * from a missing watchdog or a missing socket, switches off both PollTimeout and PingIfDue. Ready
 * and PingIfDue move next_ping_, and PollTimeout turns what is left until then into a poll()
 * timeout.
 */
#include "daemon/service_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace vorn {

namespace {

// A whole positive decimal number, or 0.
long long ParsePositive(const char* text) {
  // from_chars stops at the first character that is no digit, so "4s" yields 4 with ptr short of
  // end and counts as 0. A number too large for long long sets ec and is 0 as well.
  if (text == nullptr) return 0;
  const char* end = text + strlen(text);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end || ptr == text || n <= 0) return 0;
  return n;
}

}  // namespace

Error SendServiceNotification(const std::string& socket_name,
                              std::string_view message) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  bool abstract = !socket_name.empty() && socket_name[0] == '@';
  if (!abstract && (socket_name.empty() || socket_name[0] != '/')) {
    return Error("notify socket \"" + socket_name +
                 "\": not an absolute path or an abstract name");
  }
  // A path needs room for its terminating NUL; an abstract name does not.
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return Error("notify socket \"" + socket_name + "\": name too long");
  }
  memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  // The "@" only marks the name; the kernel knows an abstract name by a NUL in its place.
  if (abstract) addr.sun_path[0] = '\0';
  // The length decides where an abstract name ends: "@ab" counts 3 bytes after the offset, "/ab" 4
  // with its NUL. Passing the whole struct would make the trailing zeros part of the abstract
  // name.
  socklen_t len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                             socket_name.size() + (abstract ? 0 : 1));

  // Non-blocking: a manager that does not read must never stall the loop.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Error::FromErrno("socket", socket_name, errno);
  ssize_t n;
  do {
    n = sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<struct sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::FromErrno("send to", socket_name, errno);
  return Error();
}

ServiceNotifier::ServiceNotifier(std::string socket,
                                 std::chrono::microseconds watchdog,
                                 Clock* clock)
    : socket_(std::move(socket)),
      interval_(socket_.empty() ? std::chrono::nanoseconds(0) : watchdog / 4),
      clock_(clock),
      next_ping_(clock->Now() + interval_) {}

ServiceNotifier ServiceNotifier::FromEnvironment(Clock* clock) {
  const char* socket = getenv("NOTIFY_SOCKET");
  long long usec = ParsePositive(getenv("WATCHDOG_USEC"));
  const char* pid_text = getenv("WATCHDOG_PID");
  // A watchdog meant for another process (we were started by it and
  // inherited its environment) is not ours to feed.
  if (pid_text != nullptr && ParsePositive(pid_text) != getpid()) usec = 0;
  return ServiceNotifier(socket == nullptr ? "" : socket,
                         std::chrono::microseconds(usec), clock);
}

Error ServiceNotifier::Send(std::string_view message) {
  if (!active()) return Error();
  return SendServiceNotification(socket_, message);
}

Error ServiceNotifier::Ready() {
  // Set before sending, so the schedule starts even when the message fails.
  next_ping_ = clock_->Now() + interval_;
  return Send("READY=1");
}

Error ServiceNotifier::Stopping() { return Send("STOPPING=1"); }

int ServiceNotifier::PollTimeout() const {
  if (interval_ <= std::chrono::nanoseconds(0)) return -1;
  auto left = next_ping_ - clock_->Now();
  if (left <= std::chrono::nanoseconds(0)) return 0;
  // Rounded up: waking a little early would only spin once more.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Error ServiceNotifier::PingIfDue() {
  if (interval_ <= std::chrono::nanoseconds(0)) return Error();
  Clock::TimePoint now = clock_->Now();
  if (now < next_ping_) return Error();
  // Counted from now, not from the missed time, so a late turn sends one ping and no burst. A
  // failed ping is not repeated before the next interval.
  next_ping_ = now + interval_;
  return Send("WATCHDOG=1");
}

}  // namespace vorn
