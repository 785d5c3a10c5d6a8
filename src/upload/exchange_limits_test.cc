#include "upload/exchange_limits.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorn {
namespace {

using namespace std::chrono_literals;
using TimePoint = ExchangeWatch::TimePoint;

constexpr int64_t kMiB = 1024 * 1024;
// A 30 MiB PDF in its multipart body, as a slow uplink sees it.
constexpr int64_t kPdfBody = 30 * kMiB + 1254;

struct Verdict {
  std::chrono::nanoseconds at{-1};  // since the start; -1 while none came
  std::string cause;
};

// Drives a watch as the engine does: looks whenever next_look() comes, with
// what `seen` says has moved by then, until a limit passes or `until`.
Verdict Drive(const ExchangeLimits& limits, int64_t body_size,
              const std::function<ExchangeProgress(double seconds)>& seen,
              std::chrono::nanoseconds until = 24h) {
  TimePoint start{std::chrono::hours(1000)};
  ExchangeWatch watch(limits, body_size, start);
  TimePoint now = start;
  while (now - start <= until) {
    double s = std::chrono::duration<double>(now - start).count();
    std::string cause = watch.Look(now, seen(s));
    if (!cause.empty()) return {now - start, cause};
    EXPECT_GT(watch.next_look(), now);
    now = watch.next_look();
  }
  return {};
}

// Connected at once; the body goes out at `rate` bytes/s until `stop`
// seconds, the socket holding up to `queue` bytes that drain at that rate.
ExchangeProgress Upload(double s, int64_t size, double rate, double stop,
                        int64_t queue = 0) {
  ExchangeProgress p;
  p.connected = true;
  auto acked =
      std::min<int64_t>(size, static_cast<int64_t>(rate * std::min(s, stop)));
  p.body_taken = std::min<int64_t>(size, acked + queue);
  p.queued = p.body_taken - acked;
  return p;
}

TEST(ExchangeWatch, LimitsFollowWhatTheExchangeDoes) {
  ExchangeLimits real;          // 30 s each, 4 KiB/s
  const double kSlow = 125000;  // 1 Mbit/s
  struct Case {
    const char* name;
    int64_t size;
    std::function<ExchangeProgress(double)> seen;
    std::chrono::nanoseconds at;  // -1: still going at `until`
    std::string cause;
    std::chrono::nanoseconds until = 24h;
  } cases[] = {
      // 30 MiB at 1 Mbit/s takes 252 s; the answer comes just after, and
      // the engine ends the exchange with it.
      {"slow link, delivered", kPdfBody,
       [&](double s) {
         ExchangeProgress p = Upload(s, kPdfBody, kSlow, 1e9, 2600000);
         if (s > 255) p.received = 120;
         return p;
       },
       -1ns, "", 260s},
      // The receiver stops reading after 2.6 MB: libcurl has handed the
      // socket all it can hold, which then sits there unacknowledged.
      {"receiver stops reading", kPdfBody,
       [&](double s) { return Upload(s, kPdfBody, kSlow, 20.8, 2600000); }, 51s,
       "sent 2.6 of 31.4 MB, then nothing moved for 30 s"},
      // The whole body has left; the answer never comes.
      {"no answer", 2000, [&](double s) { return Upload(s, 2000, kSlow, 1e9); },
       31s, "sent 2.0 kB, then no answer for 30 s"},
      // Handed over at once, acknowledged only as the link drains: the
      // answer's time starts when the socket is empty (at 16 s).
      {"no answer after the queue drained", 2000000,
       [&](double s) { return Upload(s, 2000000, kSlow, 1e9, 4000000); }, 46s,
       "sent 2.0 MB, then no answer for 30 s"},
      {"answer begun, never complete", 2000,
       [&](double s) {
         ExchangeProgress p = Upload(s, 2000, kSlow, 1e9);
         if (s >= 2) p.received = 1500;
         return p;
       },
       31s,
       "sent 2.0 kB, then no complete answer within 30 s (1.5 kB of it came)"},
      // An early error answer stops the body; its own body then stalls.
      {"early answer, then a stall", 1000000,
       [&](double s) {
         ExchangeProgress p = Upload(s, 1000000, kSlow, 4);
         p.received = s >= 3 ? 1200 : 0;
         return p;
       },
       34s,
       "sent 0.5 of 1.0 MB and received 1.2 kB of the answer, then "
       "nothing moved for 30 s"},
      // 100 bytes every 29 s never stalls; the cap of 30 s + 1 MiB at
      // 4 KiB/s (286 s) ends it.
      {"trickle", kMiB,
       [](double s) {
         ExchangeProgress p;
         p.connected = true;
         p.body_taken = 100 * (static_cast<int64_t>(s) / 29 + 1);
         return p;
       },
       286s,
       "sent 1.0 kB of 1.0 MB in 286 s, the most a body of this size "
       "may take"},
      // Connecting is libcurl's to limit; the watch waits.
      {"not connected", 1000, [](double) { return ExchangeProgress{}; }, -1ns,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = Drive(real, c.size, c.seen, c.until);
    EXPECT_EQ(v.at, c.at);
    EXPECT_EQ(v.cause, c.cause);
  }
}

TEST(ExchangeWatch, ShrunkLimitsAndLooksBetween) {
  // Tests shrink the limits; looks come a thirtieth of the shorter limit
  // apart, at most a second, at least a millisecond.
  ExchangeLimits l = ExchangeLimits::Each(300ms);
  EXPECT_EQ(ExchangeWatch(l, 10, {}).look_interval(), 10ms);
  EXPECT_EQ(ExchangeWatch(ExchangeLimits(), 10, {}).look_interval(), 1s);
  l.answer = 1us;
  EXPECT_EQ(ExchangeWatch(l, 10, {}).look_interval(), 1ms);
  l = ExchangeLimits::Each(300ms);
  Verdict v = Drive(l, 10000,
                    [](double s) { return Upload(s, 10000, 10000, 0.5, 100); });
  EXPECT_EQ(v.cause, "sent 5.0 of 10.0 kB, then nothing moved for 0.3 s");
  EXPECT_GE(v.at, 800ms);
  EXPECT_LE(v.at, 800ms + 10ms);
}

TEST(ExchangeLimits, CapGrowsWithTheBody) {
  ExchangeLimits l;
  EXPECT_EQ(l.Cap(0), 30s);
  EXPECT_EQ(l.Cap(30 * kMiB), 30s + 7680s);
  EXPECT_EQ(l.Cap(2048), 30500ms);
  l.min_rate = 0;
  EXPECT_EQ(l.Cap(kMiB), std::chrono::nanoseconds::max());
  ExchangeWatch unlimited(l, kMiB, {});
  ExchangeProgress moving{true, 0, 0, 0};
  for (int i = 1; i < 100; i++) {
    moving.body_taken = i;
    EXPECT_EQ(unlimited.Look(TimePoint(std::chrono::hours(i)), moving), "");
  }
}

TEST(ExchangeTexts, AmountsAndSeconds) {
  struct {
    int64_t bytes;
    const char* text;
  } amounts[] = {{0, "0 B"},
                 {999, "999 B"},
                 {1000, "1.0 kB"},
                 {1999, "1.9 kB"},
                 {2600000, "2.6 MB"},
                 {kPdfBody, "31.4 MB"},
                 {5 * 1000000000LL, "5.0 GB"}};
  for (auto& a : amounts) EXPECT_EQ(FormatAmount(a.bytes), a.text);
  EXPECT_EQ(FormatPartOf(2600000, kPdfBody), "2.6 of 31.4 MB");
  EXPECT_EQ(FormatPartOf(0, kPdfBody), "0 of 31.4 MB");
  EXPECT_EQ(FormatPartOf(7, 512), "7 of 512 B");
  EXPECT_EQ(FormatPartOf(-3, 512), "0 of 512 B");
  EXPECT_EQ(FormatPartOf(12000, kPdfBody), "12.0 kB of 31.4 MB");
  EXPECT_EQ(FormatPartOf(100000, kPdfBody), "0.1 of 31.4 MB");
  EXPECT_EQ(FormatSeconds(30s), "30 s");
  EXPECT_EQ(FormatSeconds(250ms), "0.25 s");
  EXPECT_EQ(FormatSeconds(1500ms), "1.5 s");
  EXPECT_EQ(FormatSeconds(7710s), "7710 s");
}

}  // namespace
}  // namespace vorn
