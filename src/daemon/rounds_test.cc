// New rounds of attempts on a clock the test moves: pauses and the span
// count on that clock, not on the wall clock, which the test sets apart.
#include "daemon/rounds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "journal/credential_token.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace vorn {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::LogCapture;
using testing::ManualClock;
using testing::TempDir;
using testing::WriteText;

constexpr int64_t kDay = int64_t{86400} * 1000000000;
// The program's durations: a minute's first pause, an hour's longest, a week.
const RoundScheduler::Durations kDurations{minutes(1), hours(1), hours(24 * 7)};
// 2026-12-18, nanoseconds since 1970.
constexpr int64_t kWallStart = int64_t{1797552000} * 1000000000;

FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return IdentityFromStat(st);
}

// A journal, the pending files, a timer service and a scheduler on one
// manual clock; a wall clock of its own; the rounds that were started.
class RoundsTest : public ::testing::Test {
 protected:
  RoundsTest() { Start(); }

  // credential: the token refusals are recorded with.
  void Start(std::string credential = "") {
    rounds_.reset();
    timers_.reset();
    journal_.reset();
    auto opened = DeliveryJournal::Open(state_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    journal_ = std::move(opened->journal);
    timers_ = std::make_unique<TimerService>(&clock_);
    rounds_ = std::make_unique<RoundScheduler>(
        journal_.get(), &pending_, timers_.get(),
        [this](const std::string& path, int round) {
          started_.push_back({path, round});
        },
        kDurations, std::move(credential), &clock_,
        [this] { return wall_.load(); });
  }

  struct Started {
    std::string path;
    int round;
    bool operator==(const Started& o) const {
      return path == o.path && round == o.round;
    }
  };

  // The rounds started, in order of path.
  std::vector<Started> Sorted() const {
    std::vector<Started> s = started_;
    std::sort(s.begin(), s.end(), [](const Started& x, const Started& y) {
      return x.path < y.path;
    });
    return s;
  }

  // Moves the clock by d and lets the due rounds start.
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    timers_->Settle();
  }

  std::string Make(const std::string& name) {
    WriteText(data_ / name, "{}");
    return data_ / name;
  }

  LogCapture log_;
  TempDir data_;
  TempDir state_;
  ManualClock clock_;
  std::atomic<int64_t> wall_{kWallStart};
  PendingFiles pending_;
  std::unique_ptr<DeliveryJournal> journal_;
  std::unique_ptr<TimerService> timers_;
  std::unique_ptr<RoundScheduler> rounds_;
  std::vector<Started> started_;
};

// A board that booted with a wrong time gets NTP time: the wall clock jumps
// by ten days either way while rounds wait. Neither jump ends them nor moves
// a pause; the span ends after seven days of the test's clock.
TEST_F(RoundsTest, AWallClockJumpNeitherEndsNorMovesRounds) {
  size_t ended = 0;
  for (int64_t jump : {10 * kDay, -10 * kDay}) {
    SCOPED_TRACE(jump);
    started_.clear();
    std::string f = Make(jump > 0 ? "forward.json" : "back.json");
    ASSERT_TRUE(rounds_->GivenUp(f, IdentityOf(f), true));
    wall_ += jump;
    Advance(minutes(1) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(started_.empty());
    Advance(std::chrono::nanoseconds(1));
    ASSERT_EQ(started_, (std::vector<Started>{{f, 2}}));
    ASSERT_TRUE(rounds_->GivenUp(f, IdentityOf(f), true));
    // Round by round until the span: pauses of 2, 4, ... 32 min, then of
    // an hour; each hour of the clock starts one round.
    auto t0 = clock_.Now() - minutes(1);
    do {
      size_t before = started_.size();
      Advance(hours(1));
      ASSERT_EQ(started_.size(), before + 1);
      ASSERT_LT(clock_.Now() - t0, hours(24 * 7 + 2));
    } while (rounds_->GivenUp(f, IdentityOf(f), true));
    EXPECT_GE(clock_.Now() - t0, hours(24 * 7));
    auto ran_out =
        log_.With("Stopped sending file again: rounds of attempts ran out");
    ASSERT_EQ(ran_out.size(), ++ended);
    EXPECT_EQ(ran_out.back()["days"], 7);
    EXPECT_EQ(ran_out.back()["file"], f);
    wall_ = kWallStart;
  }
}

// Across a restart only the wall clock can tell how long the daemon was
// stopped; at most the longest pause of it counts either way.
TEST_F(RoundsTest, ARestartReadsTheWallClockWithinAnHour) {
  std::string late = Make("late.json"), early = Make("early.json"),
              old = Make("old.json");
  DeliveryJournal::Retry r;
  r.round = 7;  // the pauses are an hour from here on
  r.first_ns = kWallStart - 6 * kDay;
  // Due ten days ago, with the span all but used: the hour that counts of
  // the overdue time leaves it one more round.
  r.due_ns = kWallStart - 10 * kDay;
  r.elapsed_ns = 7 * kDay - 2 * 3600 * int64_t{1000000000};
  journal_->RecordRetry(late, IdentityOf(late), r);
  // Due in ten days (the clock was set back): waits an hour, not ten days.
  r.round = 3;
  r.due_ns = kWallStart + 10 * kDay;
  r.elapsed_ns = 60 * int64_t{1000000000};
  journal_->RecordRetry(early, IdentityOf(early), r);
  // An older journal's record: no elapsed time, the span reads first_ns.
  // Due now, first given up seven days and a minute ago: its next round is
  // its last.
  r.first_ns = kWallStart - 7 * kDay - 60 * int64_t{1000000000};
  r.due_ns = kWallStart;
  r.elapsed_ns = -1;
  journal_->RecordRetry(old, IdentityOf(old), r);
  ASSERT_TRUE(journal_->Flush().ok());
  Start();

  EXPECT_EQ(rounds_->Resume(), 3u);
  Advance(std::chrono::nanoseconds(0));
  EXPECT_EQ(Sorted(), (std::vector<Started>{{late, 8}, {old, 4}}));
  EXPECT_TRUE(rounds_->GivenUp(late, IdentityOf(late), true));
  EXPECT_FALSE(rounds_->GivenUp(old, IdentityOf(old), true));
  started_.clear();
  Advance(minutes(59));
  EXPECT_TRUE(started_.empty());
  Advance(minutes(1));  // late's pause, and early's wait
  EXPECT_EQ(Sorted(), (std::vector<Started>{{early, 4}, {late, 9}}));
  // late's span is over after this round: 7 days - 2 h + 1 h + 1 h.
  EXPECT_FALSE(rounds_->GivenUp(late, IdentityOf(late), true));
  EXPECT_TRUE(rounds_->GivenUp(early, IdentityOf(early), true));
}

// A delivery says the API answers: every waiting file starts now. A file
// whose early round failed waits its own pause before the next early start.
TEST_F(RoundsTest, AnAnswerStartsWaitingRoundsAtOnceButNotTwiceInARow) {
  std::string a = Make("a.json"), b = Make("b.json"), c = Make("c.json");
  ASSERT_TRUE(rounds_->GivenUp(a, IdentityOf(a), true));
  ASSERT_TRUE(rounds_->GivenUp(b, IdentityOf(b), true));
  rounds_->GivenUp(c, IdentityOf(c), false);  // final: never started again
  EXPECT_EQ(rounds_->Answered(), 2u);
  Advance(std::chrono::nanoseconds(0));
  EXPECT_EQ(Sorted(), (std::vector<Started>{{a, 2}, {b, 2}}));
  EXPECT_EQ(rounds_->Answered(), 0u);  // both running
  ASSERT_TRUE(rounds_->GivenUp(a, IdentityOf(a), true));
  rounds_->Delivered(b, IdentityOf(b));
  EXPECT_EQ(rounds_->Answered(), 0u);  // a failed its early round
  Advance(minutes(2));                 // its own pause after round 2
  ASSERT_EQ(started_.size(), 3u);
  EXPECT_EQ(started_[2], (Started{a, 3}));
  ASSERT_TRUE(rounds_->GivenUp(a, IdentityOf(a), true));
  EXPECT_EQ(rounds_->Answered(), 1u);
  Advance(std::chrono::nanoseconds(0));
  EXPECT_EQ(started_.back(), (Started{a, 4}));
  EXPECT_EQ(log_.With("API answers again; waiting files start their rounds now")
                .size(),
            2u);
}

// A new version of a waiting file (written or touched) is sent as a file of
// its own: the wait ends without the record of a dropped round, and a
// version that is gone gets no round at all.
TEST_F(RoundsTest, ANewVersionEndsTheWaitQuietly) {
  std::string a = Make("a.json");
  FileIdentity before = IdentityOf(a);
  ASSERT_TRUE(rounds_->GivenUp(a, before, true));
  rounds_->NewVersion(a);
  EXPECT_EQ(rounds_->Waiting(), 0u);
  Advance(hours(2));
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(log_.Count("Dropped new round"), 0);

  WriteText(a, "{\"new\": 1}");
  EXPECT_FALSE(rounds_->GivenUp(a, before, true));  // not at a any more
  EXPECT_EQ(rounds_->Waiting(), 0u);
}

// A refusal is recorded with this start's credential; a start with another
// key or address sends the file again, one with the same does not.
TEST_F(RoundsTest, ARefusalIsRetriedOnlyUnderAnotherKeyOrAddress) {
  const std::string url = "https://api.example";
  Start(CredentialToken(url, "old-key"));
  std::string a = Make("a.json");
  rounds_->Refused(a, IdentityOf(a));
  EXPECT_EQ(rounds_->Waiting(), 0u);
  ASSERT_TRUE(journal_->Flush().ok());
  Start();
  EXPECT_EQ(rounds_->ResumeRefused(url, "old-key"), 0u);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(rounds_->ResumeRefused(url + "/v2", "old-key"), 1u);
  EXPECT_TRUE(pending_.Contains(a));
  // While its round runs, a second look starts no second one.
  EXPECT_EQ(rounds_->ResumeRefused(url, "new-key"), 0u);
  pending_.Ended(a, false);  // that daemon stopped
  Start();
  EXPECT_EQ(rounds_->ResumeRefused(url, "new-key"), 1u);
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[1], (Started{a, 2}));
  // Given up after a transient failure, the rounds go on from 2.
  EXPECT_TRUE(rounds_->GivenUp(a, IdentityOf(a), true));
  Advance(minutes(2));
  EXPECT_EQ(started_.back(), (Started{a, 3}));
}

}  // namespace
}  // namespace vorn
