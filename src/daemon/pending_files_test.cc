// PendingFiles: a path is pending from its first event until nothing holds
// it any more (settling, a task, a wait for a round), and counts once.
#include "daemon/pending_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Replays each case on a fresh object and checks that Contains, Summarize and the change callback
// agree on the result. In the case written again during its upload, the second Seen sets settling
// while the task runs, so Ended finds a hold left and keeps the entry.
TEST(PendingFilesTest, APathIsPendingUntilNothingHoldsIt) {
  using Step = std::function<void(PendingFiles&)>;
  const std::string f = "/j/1.json";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool pending;
  } cases[] = {
      {"seen", {[&](auto& p) { p.Seen(f); }}, true},
      {"seen, started",
       {[&](auto& p) { p.Seen(f); }, [&](auto& p) { p.Started(f); }},
       true},
      {"delivered",
       {[&](auto& p) { p.Seen(f); }, [&](auto& p) { p.Started(f); },
        [&](auto& p) { p.Ended(f, false); }},
       false},
      {"written again during its upload",
       {[&](auto& p) { p.Seen(f); }, [&](auto& p) { p.Started(f); },
        [&](auto& p) { p.Seen(f); }, [&](auto& p) { p.Ended(f, false); }},
       true},
      {"two tasks, one ended",
       {[&](auto& p) { p.Started(f); }, [&](auto& p) { p.Started(f); },
        [&](auto& p) { p.Ended(f, false); }},
       true},
      {"waiting for a round",
       {[&](auto& p) { p.Started(f); }, [&](auto& p) { p.Ended(f, true); }},
       true},
      {"a round that ends it",
       {[&](auto& p) { p.Started(f); }, [&](auto& p) { p.Ended(f, true); },
        [&](auto& p) { p.Started(f); }, [&](auto& p) { p.Ended(f, false); }},
       false},
      {"round dropped",
       {[&](auto& p) { p.MarkWaiting(f); }, [&](auto& p) { p.StopWaiting(f); }},
       false},
      {"an end without a start", {[&](auto& p) { p.Ended(f, false); }}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int changes = 0;
    PendingFiles p([&] { ++changes; });
    for (const Step& s : c.steps) s(p);
    EXPECT_EQ(p.Contains(f), c.pending);
    PendingFiles::Summary sum = p.Summarize();
    // One path counts once, even with two tasks.
    EXPECT_EQ(sum.count, c.pending ? 1u : 0u);
    EXPECT_EQ(sum.oldest.has_value(), c.pending);
    // Only what changes nothing is not told.
    EXPECT_EQ(changes == 0, c.steps.size() == 1 && !c.pending);
  }
}

TEST(PendingFilesTest, OldestIsTheFirstSeenOfThoseLeft) {
  PendingFiles p;
  p.Seen("/j/a.json");
  auto first = p.Summarize().oldest;
  p.Seen("/j/b.json");
  p.Seen("/j/a.json");  // seen again: still the first time counts
  EXPECT_EQ(p.Summarize().oldest, first);
  EXPECT_EQ(p.Summarize().count, 2u);
  p.Started("/j/a.json");
  p.Ended("/j/a.json", false);
  // Ending its task erased a, so the later date of b is now the oldest.
  EXPECT_GT(p.Summarize().oldest, first);
}

// A date a start finds for a file only ever moves its first sighting earlier.
TEST(PendingFilesTest, ADateFoundAtStartOnlyMovesTheFirstSightingEarlier) {
  PendingFiles pending;
  pending.Seen("/j/a.json");
  const int64_t hour_ago =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - std::chrono::hours(1))
              .time_since_epoch())
          .count();
  // An hour before the date Seen gave, so it replaces it. The next call is one second later than
  // this one and is refused.
  pending.SeenBy("/j/a.json", hour_ago);
  pending.SeenBy("/j/a.json", hour_ago + 1000000000);  // later: ignored
  // Time 0 would be the oldest date by far, but SeenBy does not create entries, so count stays 1
  // and oldest is untouched.
  pending.SeenBy("/j/gone.json", 0);                   // not pending
  PendingFiles::Summary s = pending.Summarize();
  EXPECT_EQ(s.count, 1u);
  // Fatal, because the next check dereferences oldest.
  ASSERT_TRUE(s.oldest);
  // hour_ago was taken from the same clock, so converting it to Time and back loses nothing.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                s.oldest->time_since_epoch())
                .count(),
            hour_ago);
}

}  // namespace
}  // namespace vorn
