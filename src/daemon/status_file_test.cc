// StatusFile: what a restart carries over, waiting apart from given up, and
// a file that cannot be written (told once, tried again, told when it works).
#include "daemon/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/globals.h"
#include "base/timer_service.h"
#include "daemon/pending_files.h"
#include "journal/status_report.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::LogCapture;
using testing::ManualClock;
using testing::TempDir;

// Shortest time between two writes.
constexpr std::chrono::seconds kInterval(1);

StatusFigures Figures(StatusFile& status) {
  StatusFigures f;
  std::string why;
  EXPECT_TRUE(DecodeStatus(status.Render(), &f, &why)) << why;
  return f;
}

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

// The last delivery and failure survive a restart through the file the
// previous daemon left; what this daemon saw itself wins; a damaged or
// missing file leaves them unknown.
TEST(StatusFileTest, RestoreCarriesTheLastDeliveryAndFailure) {
  TempDir dir;
  const std::string previous =
      R"({"version":"v0.0.6","pid":99,"started":"2026-12-16T20:00:00Z",
      "pending":1,"delivered":5,"given_up":1,"oldest_pending":null,
      "last_delivery":"2026-12-16T21:09:18.123456789+01:00",
      "last_failure":{"time":"2026-12-16T20:10:00.5Z","file":"/j/a.json",
      "error":"POST: 503"}})";
  {
    WriteFile(dir / "status.json", previous);
    StatusFile status(dir.path(), nullptr, nullptr, nullptr, kInterval);
    status.Restore();
    StatusFigures f = Figures(status);
    ASSERT_TRUE(f.has_delivery && f.has_failure);
    EXPECT_EQ(f.delivery.tv_nsec, 123456789);
    EXPECT_EQ(f.delivery.tv_sec, 1797451758);
    EXPECT_EQ(f.failure.tv_sec, 1797451800);
    EXPECT_EQ(f.failure_file, "/j/a.json");
    EXPECT_EQ(f.failure_error, "POST: 503");
    // Written whole, it reads back the same.
    ASSERT_TRUE(status.WriteNow().ok());
    StatusFile next(dir.path(), nullptr, nullptr, nullptr, kInterval);
    next.Restore();
    StatusFigures g = Figures(next);
    EXPECT_EQ(g.delivery.tv_sec, f.delivery.tv_sec);
    EXPECT_EQ(g.delivery.tv_nsec, f.delivery.tv_nsec);
    EXPECT_EQ(g.failure_error, f.failure_error);
  }
  {
    StatusFile status(dir.path(), nullptr, nullptr, nullptr, kInterval);
    status.Delivered();
    status.Failed("/j/b.json", "refused");
    status.Restore();
    StatusFigures f = Figures(status);
    EXPECT_GT(f.delivery.tv_sec, 1797451758);
    EXPECT_EQ(f.failure_file, "/j/b.json");
  }
  for (const char* text : {"", "{\"version\":", "not json"}) {
    WriteFile(dir / "status.json", text);
    StatusFile status(dir.path(), nullptr, nullptr, nullptr, kInterval);
    status.Restore();
    StatusFigures f = Figures(status);
    EXPECT_FALSE(f.has_delivery || f.has_failure) << text;
  }
}

TEST(StatusFileTest, WaitingIsPendingButNotGivenUp) {
  TempDir dir;
  PendingFiles pending;
  pending.Seen("/j/a.json");
  pending.Started("/j/b.json");
  pending.Ended("/j/b.json", /*waiting=*/true);
  pending.Started("/j/c.json");
  StatusFile status(dir.path(), nullptr, &pending, nullptr, kInterval);
  StatusFigures f = Figures(status);
  EXPECT_EQ(f.pending, 3);
  ASSERT_TRUE(f.has_waiting);
  EXPECT_EQ(f.waiting, 1);
  EXPECT_EQ(f.given_up, 0);
  // The new members come after the first ones, which keep their order.
  std::string text = status.Render();
  EXPECT_LT(text.find("\"last_failure\""), text.find("\"waiting\""));
  EXPECT_LT(text.find("\"waiting\""), text.find("\"written\""));
}

// A write that fails is told once however often it is tried, is tried again
// without a change, and the first write that works again is told too.
TEST(StatusFileTest, AFailedWriteIsToldOnceAndTriedAgain) {
  TempDir dir;
  ManualClock clock;
  TimerService timers(&clock);
  LogCapture log;
  StatusFile status(dir.path(), nullptr, nullptr, &timers, kInterval);
  // Where the new file is made, a directory stands in the way.
  ASSERT_EQ(mkdir((dir / "status.json.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(status.WriteNow().ok());
  for (int i = 0; i < 5; ++i) {
    status.Changed();
    clock.Advance(kInterval);
    timers.Settle();
  }
  EXPECT_EQ(log.Count("Failed to write status file"), 1);
  EXPECT_NE(log.All().find("status.json"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((dir / "status.json").c_str(), &st), 0);

  ASSERT_EQ(rmdir((dir / "status.json.tmp").c_str()), 0);
  // Nothing changes; the retry alone writes it.
  clock.Advance(std::chrono::seconds(5));
  timers.Settle();
  EXPECT_EQ(stat((dir / "status.json").c_str(), &st), 0);
  EXPECT_EQ(log.Count("Status file written again"), 1);
  EXPECT_EQ(log.Count("Failed to write status file"), 1);
  // And then it rests: no write while nothing changes.
  struct timespec before = st.st_mtim;
  clock.Advance(std::chrono::seconds(60));
  timers.Settle();
  ASSERT_EQ(stat((dir / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.tv_nsec);
  EXPECT_EQ(timers.Armed(), 0u);
}

}  // namespace
}  // namespace vorn
