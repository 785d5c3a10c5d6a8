#include "base/time_text.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// 2025-06-01T12:03:07Z
constexpr time_t kWhen = 1748779387;

TEST(TimeTextTest, ParsesRfc3339) {
  // Several rows write one instant in different zones: 06:33:07 at -05:30 is 12:03:07Z. The
  // thirteen-digit fraction keeps its first nine digits, and the leap second lands on the next
  // midnight.
  struct Case {
    const char* text;
    time_t sec;
    long nsec;
  } cases[] = {
      {"2025-06-01T12:03:07Z", kWhen, 0},
      {"2025-06-01T14:03:07.5128439+02:00", kWhen, 512843900},
      {"2025-06-01T06:33:07.000000001-05:30", kWhen, 1},
      {"2025-06-01t12:03:07.5z", kWhen, 500000000},
      {"2025-06-01 12:03:07+00:00", kWhen, 0},
      {"2025-06-01T12:03:07.1234567891234Z", kWhen, 123456789},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second
  };
  for (const Case& c : cases) {
    auto t = ParseRfc3339(c.text);
    // ASSERT stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->tv_sec, c.sec) << c.text;
    EXPECT_EQ(t->tv_nsec, c.nsec) << c.text;
  }
}

TEST(TimeTextTest, RefusesWhatIsNotRfc3339) {
  // Rows with a well-formed shape still fail on range, such as February 29 in 2025, which is no
  // leap year. The full-width digits fail because their UTF-8 bytes lie outside '0' to '9'.
  for (const char* text :
       {"", "2025-06-01", "2025-06-01T12:03:07", "2025-06-01T12:03Z",
        "2025-6-01T12:03:07Z", "2025-06-01T12:03:07.Z",
        "2025-06-01T12:03:07+0200", "2025-06-01T12:03:07+02",
        "2025-06-01T12:03:07Z ", " 2025-06-01T12:03:07Z",
        "2025-13-01T12:03:07Z", "2025-02-29T12:03:07Z", "2025-06-31T12:03:07Z",
        "2025-06-01T24:00:00Z", "2025-06-01T12:60:00Z", "2025-06-01T12:03:61Z",
        "2025-06-01T12:03:07+24:00", "2025-06-01X12:03:07Z",
        "１２３４-06-01T12:03:07Z"}) {
    auto t = ParseRfc3339(text);
    EXPECT_FALSE(t.ok()) << text;
    if (!t.ok()) {
      EXPECT_EQ(t.error().text(),
                std::string("not an RFC 3339 time: \"") + text + "\"");
    }
  }
}

TEST(TimeTextTest, FormatAge) {
  // Values sit on both sides of each change of unit, such as 3599 and 3600. Days are the largest
  // unit, so 864000000 seconds stays 10000 days.
  struct Case {
    long long s;
    const char* want;
  } cases[] = {
      {-5, "0s"},       {0, "0s"},         {59, "59s"},
      {60, "1m00s"},    {312, "5m12s"},    {3599, "59m59s"},
      {3600, "1h00m"},  {11040, "3h04m"},  {86399, "23h59m"},
      {86400, "1d00h"}, {190800, "2d05h"}, {864000000, "10000d00h"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAge(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace vorn
