/*
 * Judges an exchange from successive snapshots of its byte counters. Each Look compares the
 * snapshot with the last one that differed, moves the clocks for movement and for the body having
 * left, then either returns the text of the limit that passed or sets the time of the next look.
 * The Format functions build the amounts and durations in those texts.
 */
#include "upload/exchange_limits.h"

#include <algorithm>

namespace vorn {

namespace {

// Looks between two limit checks: often enough that a stall is seen within a
// thirtieth of its limit (a second at 30 s), seldom enough to cost nothing.
constexpr std::chrono::nanoseconds kMaxLookInterval = std::chrono::seconds(1);
// Without this floor a limit of 1 us would ask for looks 33 ns apart.
constexpr std::chrono::nanoseconds kMinLookInterval =
    std::chrono::milliseconds(1);

struct Unit {
  int64_t size;
  const char* name;
};

Unit UnitOf(int64_t bytes) {
  if (bytes >= 1000LL * 1000 * 1000) return {1000LL * 1000 * 1000, "GB"};
  if (bytes >= 1000LL * 1000) return {1000LL * 1000, "MB"};
  if (bytes >= 1000) return {1000, "kB"};
  return {1, "B"};
}

// bytes in unit, one decimal rounded down ("2.6"); whole bytes unchanged.
std::string InUnit(int64_t bytes, Unit unit) {
  if (unit.size == 1) return std::to_string(bytes);
  // Dividing the unit, not multiplying bytes by ten, avoids overflow. 1999 bytes in kB give 1999 /
  // 100 = 19 tenths, shown as "1.9".
  int64_t tenths = bytes / (unit.size / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

ExchangeLimits ExchangeLimits::Each(std::chrono::nanoseconds d) {
  ExchangeLimits l;
  l.connect = l.stall = l.answer = l.base = d;
  return l;
}

std::chrono::nanoseconds ExchangeLimits::Cap(int64_t body_size) const {
  if (min_rate <= 0) return std::chrono::nanoseconds::max();
  int64_t size = std::max<int64_t>(body_size, 0);
  // Only the remainder is scaled to nanoseconds, since size * 1000000000 would overflow from about
  // 9.2 GB. At 4096 bytes/s, 2048 bytes add 0 s + 500 ms.
  return base + std::chrono::seconds(size / min_rate) +
         std::chrono::nanoseconds((size % min_rate) * 1000000000 / min_rate);
}

std::string FormatAmount(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  Unit unit = UnitOf(bytes);
  return InUnit(bytes, unit) + " " + unit.name;
}

std::string FormatPartOf(int64_t part, int64_t total) {
  total = std::max<int64_t>(total, 0);
  // total is made non-negative first because clamp needs its lower bound not above its upper.
  part = std::clamp<int64_t>(part, 0, total);
  Unit unit = UnitOf(total);
  if (part == 0) return "0 of " + FormatAmount(total);
  if (part < unit.size / 10) {  // too small to show in total's unit
    return FormatAmount(part) + " of " + FormatAmount(total);
  }
  return InUnit(part, unit) + " of " + InUnit(total, unit) + " " + unit.name;
}

std::string FormatSeconds(std::chrono::nanoseconds d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  ms = std::max<int64_t>(ms, 0);
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: 50 ms becomes "1050", then "050", then "05".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " s";
}

ExchangeWatch::ExchangeWatch(const ExchangeLimits& limits, int64_t body_size,
                             TimePoint start)
    : limits_(limits),
      body_size_(std::max<int64_t>(body_size, 0)),
      start_(start),
      next_look_(start) {
  std::chrono::nanoseconds cap = limits_.Cap(body_size_);
  // Compared before adding, so an unlimited cap saturates and does not overflow the time point.
  cap_ = cap >= TimePoint::max() - start ? TimePoint::max() : start + cap;
  interval_ = std::clamp(std::min(limits_.stall, limits_.answer) / 30,
                         kMinLookInterval, kMaxLookInterval);
}

std::string ExchangeWatch::Look(TimePoint now, const ExchangeProgress& seen) {
  if (!seen.connected) {  // libcurl's connect timeout holds this part
    next_look_ = now + interval_;
    return "";
  }
  // A change in either direction counts, so a shrinking queue is movement too. The first connected
  // look starts the stall clock even with no byte sent.
  if (!connected_ || seen.body_taken != last_.body_taken ||
      seen.queued != last_.queued || seen.received != last_.received) {
    connected_ = true;
    last_moved_ = now;
    last_ = seen;
  }
  // This latches: from here on only the answer limit applies, and arriving answer bytes do not
  // extend it.
  if (!left_ && seen.body_taken >= body_size_ && seen.queued == 0) {
    left_ = true;
    left_at_ = now;
  }
  if (left_) {
    if (now - left_at_ < limits_.answer) {
      next_look_ = left_at_ + limits_.answer;
      return "";
    }
    std::string text = "sent " + FormatAmount(body_size_);
    if (seen.received == 0) {
      return text + ", then no answer for " + FormatSeconds(limits_.answer);
    }
    return text + ", then no complete answer within " +
           FormatSeconds(limits_.answer) + " (" + FormatAmount(seen.received) +
           " of it came)";
  }
  // The peer has acknowledged what the socket no longer holds.
  int64_t sent = seen.body_taken - seen.queued;
  // Tested before the stall, so the cap is reported when both have passed.
  if (now >= cap_) {
    return "sent " + FormatPartOf(sent, body_size_) + " in " +
           FormatSeconds(cap_ - start_) +
           ", the most a body of this size may take";
  }
  if (now - last_moved_ >= limits_.stall) {
    std::string text = "sent " + FormatPartOf(sent, body_size_);
    if (seen.received > 0) {
      text += " and received " + FormatAmount(seen.received) + " of the answer";
    }
    return text + ", then nothing moved for " + FormatSeconds(limits_.stall);
  }
  // Both limits still lie ahead here, so the next look is later than now.
  next_look_ = std::min({now + interval_, last_moved_ + limits_.stall, cap_});
  return "";
}

}  // namespace vorn
