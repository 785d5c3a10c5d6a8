/*
 * Checks the notifier against real AF_UNIX sockets, with a bound Listener playing the manager.
 * Messages sent through the notifier or the free function are read back with Next, which returns
 * nullopt once the queue is empty, so a test can also prove that nothing was sent. Ping times run
 * on a manual clock and need no sleeping. The environment test sends nothing: it sets variables
 * through ScopedEnv and looks only at the notifier that results.
 */
#include "daemon/service_notify.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A bound datagram socket standing in for the service manager's; name is
// "/path" or "@abstract", as NOTIFY_SOCKET gives it.
class Listener {
 public:
  // Binds at once, since a datagram sent to a name nobody has bound fails. The address is built as
  // the sender builds it: the length leaves out the NUL for an abstract name, or the two names
  // would differ.
  explicit Listener(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    bool abstract = name[0] == '@';
    if (abstract) addr.sun_path[0] = '\0';
    socklen_t len = offsetof(struct sockaddr_un, sun_path) + name.size() +
                    (abstract ? 0 : 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
  }
  ~Listener() { close(fd_); }

  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> Next() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // The socket is non-blocking, so an empty queue ends here with an error and does not hang the
    // test.
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_;
};

// The pid keeps test processes running side by side from binding the same name, as abstract names
// have no directory of their own to separate them.
std::string AbstractName() {
  return "@vorn-notify-test-" + std::to_string(getpid());
}

TEST(ServiceNotifyTest, SendsOneDatagramToPathAndAbstractSockets) {
  testing::TempDir dir;
  for (const std::string& name : {dir.path() + "/notify", AbstractName()}) {
    Listener manager(name);
    ASSERT_TRUE(SendServiceNotification(name, "READY=1").ok()) << name;
    EXPECT_EQ(manager.Next(), "READY=1") << name;
    // The second read shows that the message came as exactly one datagram.
    EXPECT_EQ(manager.Next(), std::nullopt) << name;
  }
}

// The first three names are turned down before a socket is opened; the last two are well formed
// and fail in sendto. The long name has 108 characters, which fills sun_path and leaves no room
// for the NUL.
TEST(ServiceNotifyTest, SendErrorsNameTheSocket) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"relative/notify",
       "notify socket \"relative/notify\": not an absolute path or an abstract "
       "name"},
      {"", "notify socket \"\": not an absolute path or an abstract name"},
      {"/" + std::string(107, 'x'),
       "notify socket \"/" + std::string(107, 'x') + "\": name too long"},
      {dir.path() + "/nobody-listens",
       "send to " + dir.path() + "/nobody-listens: no such file or directory"},
      {AbstractName() + "-nobody",
       "send to " + AbstractName() + "-nobody: connection refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendServiceNotification(c.name, "READY=1").text(), c.want)
        << c.name;
  }
}

TEST(ServiceNotifyTest, WatchdogPingsAtAQuarterOfThePeriod) {
  testing::TempDir dir;
  Listener manager(dir.path() + "/notify");
  testing::ManualClock clock;
  ServiceNotifier n(manager.name(), seconds(4), &clock);
  EXPECT_EQ(n.ping_interval(), seconds(1));

  // Time passes between construction and Ready: if the schedule still ran from construction, the
  // timeout below would be 300 ms and not 1000.
  clock.Advance(milliseconds(700));
  ASSERT_TRUE(n.Ready().ok());
  EXPECT_EQ(manager.Next(), "READY=1");
  // The schedule starts at readiness.
  EXPECT_EQ(n.PollTimeout(), 1000);
  // Leaves 0.999 ms of the second, which rounds up to 1. Rounding down would give 0 and make the
  // loop spin until the ping is due.
  clock.Advance(milliseconds(999) + std::chrono::microseconds(1));
  EXPECT_EQ(n.PollTimeout(), 1);  // rounded up, never early
  ASSERT_TRUE(n.PingIfDue().ok());
  EXPECT_EQ(manager.Next(), std::nullopt);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(n.PollTimeout(), 0);
  ASSERT_TRUE(n.PingIfDue().ok());
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  EXPECT_EQ(n.PollTimeout(), 1000);
  // A late turn of the loop pings once, then waits a whole interval.
  clock.Advance(seconds(3));
  ASSERT_TRUE(n.PingIfDue().ok());
  ASSERT_TRUE(n.PingIfDue().ok());
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  EXPECT_EQ(manager.Next(), std::nullopt);

  ASSERT_TRUE(n.Stopping().ok());
  EXPECT_EQ(manager.Next(), "STOPPING=1");
}

TEST(ServiceNotifyTest, WithoutWatchdogOrSocketNothingIsSentOrAwaited) {
  testing::TempDir dir;
  Listener manager(dir.path() + "/notify");
  testing::ManualClock clock;
  ServiceNotifier no_watchdog(manager.name(), seconds(0), &clock);
  // This one has a watchdog period but no socket, so its interval must still come out as zero.
  ServiceNotifier no_socket("", seconds(4), &clock);
  // Well past the one-second interval that a 4 s watchdog would give, so a ping wrongly scheduled
  // would show.
  clock.Advance(seconds(10));
  for (ServiceNotifier* n : {&no_watchdog, &no_socket}) {
    EXPECT_EQ(n->PollTimeout(), -1);
    EXPECT_TRUE(n->PingIfDue().ok());
  }
  EXPECT_EQ(manager.Next(), std::nullopt);
  EXPECT_FALSE(no_socket.active());
  EXPECT_TRUE(no_socket.Ready().ok());  // nobody to tell is not a failure
}

// Restores the variables it changed when it ends.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer and must outlive this object;
  // the old value is copied, because setenv may invalidate what getenv returned.
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.push_back({name, old != nullptr, old ? old : ""});
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // Newest first, so a variable set twice ends with the value it had before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name, it->value.c_str(), 1);
      } else {
        unsetenv(it->name);
      }
    }
  }

 private:
  struct Saved {
    // Tells a variable that was unset from one that was set to an empty string, which value alone
    // cannot.
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(ServiceNotifyTest, FromEnvironment) {
  std::string ours = std::to_string(getpid());
  // Only has to differ from our own pid; no such process need exist.
  std::string other = std::to_string(getpid() + 1);
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    bool active;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {"/run/notify", "4000000", nullptr, true, seconds(1)},
      {"@abstract", "4000000", ours.c_str(), true, seconds(1)},
      {"/run/notify", "4000000", other.c_str(), true, seconds(0)},
      {"/run/notify", nullptr, nullptr, true, seconds(0)},
      {"/run/notify", "4s", nullptr, true, seconds(0)},
      {"/run/notify", "-4000000", nullptr, true, seconds(0)},
      {"/run/notify", "4000000", "x", true, seconds(0)},
      {nullptr, "4000000", nullptr, false, seconds(0)},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so its destructor restores the environment before the next one. All
    // three variables are set or unset each time, which keeps values inherited by the test process
    // out of the result.
    ScopedEnv env;
    env.Set("NOTIFY_SOCKET", c.socket);
    env.Set("WATCHDOG_USEC", c.usec);
    env.Set("WATCHDOG_PID", c.pid);
    ServiceNotifier n = ServiceNotifier::FromEnvironment();
    std::string where = std::string(c.socket ? c.socket : "-") + " " +
                        (c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-");
    EXPECT_EQ(n.active(), c.active) << where;
    EXPECT_EQ(n.ping_interval(), c.interval) << where;
  }
}

}  // namespace
}  // namespace vorn
