// The time limits of one HTTP exchange, and the watch that holds an exchange
// in flight to them.
//
// A single limit on the whole exchange would cap the largest body that can
// ever arrive at the limit times the link's rate. So the limits follow what
// the exchange is doing instead:
// - connecting (name resolution, TCP, TLS handshake, proxy tunnel) may take
//   `connect`; libcurl's connect timeout applies it;
// - once connected, the exchange fails when no byte has moved either way for
//   `stall`. Body bytes handed to the socket, bytes of the socket's send
//   queue leaving it (acknowledged by the peer) and answer bytes arriving all
//   count as moving;
// - once the whole body has left (handed to the socket and acknowledged), the
//   answer must be complete within `answer`;
// - a body that keeps moving may take `base` plus its size at `min_rate`
//   bytes per second in all, so a trickle cannot hold a slot for ever.
// Each hop of a redirect sends the body again and is watched afresh.
//
// Threads: ExchangeWatch is a plain value, used by one thread at a time (the
// engine thread). The functions are pure.
#ifndef VORN_UPLOAD_EXCHANGE_LIMITS_H_
#define VORN_UPLOAD_EXCHANGE_LIMITS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {

struct ExchangeLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(30);
  std::chrono::nanoseconds stall = std::chrono::seconds(30);
  std::chrono::nanoseconds answer = std::chrono::seconds(30);
  std::chrono::nanoseconds base = std::chrono::seconds(30);
  int64_t min_rate = 4096;  // bytes per second; 0 = no cap

  // connect, stall, answer and base all set to d.
  static ExchangeLimits Each(std::chrono::nanoseconds d);
  // The longest a body of body_size bytes may take: base + size at min_rate
  // (nanoseconds::max() without a rate).
  std::chrono::nanoseconds Cap(int64_t body_size) const;
};

// What one look at an exchange in flight found.
struct ExchangeProgress {
  bool connected = false;
  int64_t body_taken = 0;  // body bytes handed to the socket
  int64_t queued = 0;      // bytes in the socket not yet acknowledged
  int64_t received = 0;    // answer bytes that arrived, headers included
};

class ExchangeWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ExchangeWatch() = default;
  // An exchange (or a redirect hop) of a body_size-byte body that starts at
  // start.
  ExchangeWatch(const ExchangeLimits& limits, int64_t body_size,
                TimePoint start);

  // Takes in what was seen at now. Returns "" while the exchange is within
  // its limits, else what happened, e.g. "sent 2.6 of 31.4 MB, then nothing
  // moved for 30 s".
  std::string Look(TimePoint now, const ExchangeProgress& seen);
  // When to look next at the latest: the moment a limit passes if nothing
  // moves, or sooner to notice movement (a look's error is at most
  // look_interval late).
  TimePoint next_look() const { return next_look_; }
  std::chrono::nanoseconds look_interval() const { return interval_; }

 private:
  ExchangeLimits limits_;
  int64_t body_size_ = 0;
  TimePoint start_{};
  TimePoint cap_{};
  std::chrono::nanoseconds interval_{};
  bool connected_ = false;
  bool left_ = false;
  TimePoint last_moved_{};
  TimePoint left_at_{};
  ExchangeProgress last_;
  TimePoint next_look_{};
};

// Helpers of the texts, for tests too. A byte count as people read it:
// "512 B", "2.6 kB", "31.4 MB" (decimal units, one decimal, rounded down).
std::string FormatAmount(int64_t bytes);
// part of total, in total's unit where part shows in it: "2.6 of 31.4 MB",
// "0 of 31.4 MB", "12.0 kB of 31.4 MB".
std::string FormatPartOf(int64_t part, int64_t total);
// A duration in seconds: "30 s", "0.25 s", "7680 s".
std::string FormatSeconds(std::chrono::nanoseconds d);

}  // namespace vorn

#endif  // VORN_UPLOAD_EXCHANGE_LIMITS_H_
