/*
 * Checks the text DeliveryStatusSummary builds from a status file, and that DaemonRunning rejects
 * process ids that are not the daemon's. The summary tests pass the file's content, or the error
 * from reading it, as a value, with a StatusContext that fixes the clock, the program version and
 * the process check, so expected ages can be written out literally. kFull and kFullWant are the
 * base pair: one test compares them whole, while others change the input or the context and
 * compare the affected part.
 */
#include "journal/status_report.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vorn {
namespace {

constexpr const char* kPath = "/var/lib/vorn/status.json";
// 2026-12-16T21:10:00Z
constexpr time_t kNow = 1797455400;

// Only pid 1234, the one in the sample files, counts as running; with running false no pid does.
// The file and journal times are not set here, so a test using this unchanged expects no
// "Written:" line.
StatusContext Context(bool running = true) {
  StatusContext ctx;
  ctx.now = kNow;
  ctx.running = [running](long long pid) { return running && pid == 1234; };
  ctx.program_version = "v0.0.7";
  return ctx;
}

// The expected ages count back from kNow, 21:10:00Z: 22:04:48+01:00 is 21:04:48Z, hence 5m12s;
// 21:09:18.25Z lies 41.75 s back and shows as 42s; 20:10:00Z gives 1h00m.
const char* const kFull = R"({"version":"v0.0.7","pid":1234,
  "started":"2026-12-16T20:00:00.5+01:00","pending":3,"delivered":120,
  "given_up":2,"oldest_pending":"2026-12-16T22:04:48+01:00",
  "last_delivery":"2026-12-16T21:09:18.25Z",
  "last_failure":{"time":"2026-12-16T20:10:00Z","file":"/srv/jsons/a.json",
  "error":"POST \"http://api/x\": 503 Service Unavailable"}})";

const char* const kFullWant =
    "\n"
    "Delivery status (/var/lib/vorn/status.json):\n"
    "  Pending:        3, the oldest seen 5m12s ago\n"
    "  Delivered:      120\n"
    "  Given up:       2\n"
    "  Last delivery:  42s ago\n"
    "  Last failure:   1h00m ago, /srv/jsons/a.json: POST "
    "\"http://api/x\": 503 Service Unavailable\n";

TEST(StatusReportTest, SummarisesAFreshFile) {
  EXPECT_EQ(DeliveryStatusSummary(kPath, std::string(kFull), Context()),
            kFullWant);
}

TEST(StatusReportTest, NullsStaleAndOtherVersions) {
  // Null times read as "none", and a null oldest_pending drops the "oldest seen" clause. The last
  // line appears because v0.0.6 differs from the context's v0.0.7.
  const std::string idle =
      R"({"version":"v0.0.6","pid":1234,"started":"2026-12-16T20:00:00Z",
      "pending":0,"delivered":0,"given_up":0,"oldest_pending":null,
      "last_delivery":null,"last_failure":null})";
  EXPECT_EQ(DeliveryStatusSummary(kPath, idle, Context()),
            "\n"
            "Delivery status (/var/lib/vorn/status.json):\n"
            "  Pending:        0\n"
            "  Delivered:      0\n"
            "  Given up:       0\n"
            "  Last delivery:  none\n"
            "  Last failure:   none\n"
            "  Daemon version: v0.0.6 (the program on disk is v0.0.7; "
            "restart the service to run it)\n");
  std::string stale =
      DeliveryStatusSummary(kPath, std::string(kFull), Context(false));
  EXPECT_EQ(stale.substr(0, stale.find("  Pending:")),
            "\n"
            "Delivery status (/var/lib/vorn/status.json):\n"
            "  Stale: its daemon (pid 1234) is not running; the figures are "
            "from its last write.\n");
  // Staleness adds its line above the figures but must not change them: from "Pending:" to the end
  // the text equals kFullWant.
  EXPECT_EQ(
      stale.substr(stale.find("  Pending:")),
      std::string(kFullWant).substr(std::string(kFullWant).find("  Pending:")));
}

// How old the file is, how many of the pending files wait for a new round
// (from daemons that write it), and whether the daemon could write the file:
// its file system refuses now, or its journal has moved on long after it.
TEST(StatusReportTest, AgeWaitingAndAFileThatCannotBeWritten) {
  std::string text = kFull;
  // The last character of kFull is the brace closing the outer object, so "waiting" becomes a
  // top-level member, not part of last_failure.
  text.insert(text.size() - 1, R"(,"waiting":2)");
  const std::string head =
      "\n"
      "Delivery status (/var/lib/vorn/status.json):\n"
      "  Written:        7m00s ago\n";
  const std::string figures =
      "  Pending:        3, the oldest seen 5m12s ago\n"
      "  Waiting:        2 of them for a new round\n"
      "  Delivered:      120\n";
  // 420 s before kNow, the 7m00s in head. The cases straddle the tolerated lead of the journal:
  // kNow - 390 is 30 s newer and gives no warning, kNow - 389 is 31 s newer and does.
  const timespec written{kNow - 420, 0};
  struct Case {
    const char* name;
    std::optional<timespec> journal;
    std::string cannot_write;
    bool running;
    std::string warning;
  } cases[] = {
      {"journal as old", written, "", true, ""},
      {"journal 30 s newer", timespec{kNow - 390, 0}, "", true, ""},
      {"journal 31 s newer", timespec{kNow - 389, 0}, "", true,
       "  Not updated:    the daemon cannot write this file (the delivery "
       "journal was written 31s later); its figures may be out of date\n"},
      {"no journal", std::nullopt, "", true, ""},
      {"read-only", written, "its file system is read-only", true,
       "  Not updated:    the daemon cannot write this file (its file system "
       "is read-only); its figures may be out of date\n"},
      // A stopped daemon's file is stale anyway, and says so.
      {"stopped", timespec{kNow, 0}, "its file system is full", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusContext ctx = Context(c.running);
    ctx.written = written;
    ctx.journal_written = c.journal;
    ctx.cannot_write = c.cannot_write;
    std::string got = DeliveryStatusSummary(kPath, text, ctx);
    std::string stale = c.running
                            ? ""
                            : "  Stale: its daemon (pid 1234) is not running; "
                              "the figures are from its last write.\n";
    // The order is stale line, age, warning, figures. For a running daemon the insert adds
    // nothing. Only this prefix is compared, as figures ends at "Delivered:".
    std::string want = head + c.warning + figures;
    want.insert(want.find("  Written:"), stale);
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
  }
}

TEST(StatusReportTest, MissingOrUnreadableFile) {
  // ENOENT has its own wording. Other errors lose a leading "open <path>: ", since the sentence
  // already names the file; a text without that prefix is shown whole.
  struct Case {
    Result<std::string> content;
    std::string want;
  } cases[] = {
      {Error::FromErrno("open", kPath, ENOENT),
       "Delivery status: /var/lib/vorn/status.json does not exist; the "
       "daemon writes it while it runs.\n"},
      {Error::FromErrno("open", kPath, EACCES),
       "Delivery status: /var/lib/vorn/status.json is unreadable: "
       "permission denied\n"},
      {Error("open /var/lib/vorn/status.json: not a regular file"),
       "Delivery status: /var/lib/vorn/status.json is unreadable: not a "
       "regular file\n"},
      {Error("something else"),
       "Delivery status: /var/lib/vorn/status.json is unreadable: something "
       "else\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeliveryStatusSummary(kPath, c.content, Context()),
              "\n" + c.want);
  }
}

TEST(StatusReportTest, DamagedFilesAreUnreadableNeverFatal) {
  // Left without its closing brace, so that a case can append one bad member and close the object.
  const std::string ok_head =
      R"({"version":"v0.0.7","pid":1234,"pending":1,"delivered":2,"given_up":0)";
  // The first bad field is the one named: with "pending":-1 the two later counts are missing as
  // well, yet the reason is about "pending". 1e300 has no fraction but lies far beyond any 64-bit
  // integer. A null "waiting" is an error, unlike a null time.
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"version\":\"v0.0.7\",\"pid\":12", "unexpected end of JSON input"},
      {"[1,2]", "not a JSON object"},
      {R"({"pid":1234})", "\"version\" is not a string"},
      {R"({"version":"v","pid":"1234"})", "\"pid\" is not a process id"},
      {R"({"version":"v","pid":0})", "\"pid\" is not a process id"},
      {R"({"version":"v","pid":1234,"pending":-1})",
       "\"pending\" is not a whole number"},
      {R"({"version":"v","pid":1234,"pending":1.5})",
       "\"pending\" is not a whole number"},
      {R"({"version":"v","pid":1234,"pending":1,"delivered":1e300})",
       "\"delivered\" is not a whole number"},
      {R"({"version":"v","pid":1234,"pending":1,"delivered":1})",
       "\"given_up\" is not a whole number"},
      {ok_head + R"(,"oldest_pending":"yesterday"})",
       "\"oldest_pending\": not an RFC 3339 time: \"yesterday\""},
      {ok_head + R"(,"last_delivery":7})", "\"last_delivery\" is not a time"},
      {ok_head + R"(,"last_failure":"boom"})",
       "\"last_failure\" lacks its file or error"},
      {ok_head + R"(,"last_failure":{"file":"/a","error":"e"}})",
       "\"last_failure\" lacks its time"},
      {ok_head + R"(,"waiting":null})", "\"waiting\" is not a whole number"},
  };
  for (const Case& c : cases) {
    std::string got = DeliveryStatusSummary(kPath, c.text, Context());
    std::string prefix =
        "\nDelivery status: /var/lib/vorn/status.json is unreadable: ";
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.text;
    // The reader's own wording may carry an offset; the start is ours.
    EXPECT_EQ(got.find(c.why), prefix.size()) << c.text << "\n" << got;
  }
}

// File names and errors come from files anyone could name; escapes must
// not reach the terminal as they are.
TEST(StatusReportTest, HostileTextIsQuoted) {
  const std::string text =
      R"({"version":"v0.0.7\u001b[2J","pid":1234,"pending":0,"delivered":0,
      "given_up":1,"last_failure":{"time":"2026-12-16T21:09:00Z",
      "file":"/srv/jsons/\u001b[31mred.json","error":"bad\nline"}})";
  std::string got = DeliveryStatusSummary(kPath, text, Context());
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  // Text with control characters is quoted and escaped, whereas the plain file name and error in
  // kFullWant appear bare.
  EXPECT_NE(got.find("1m00s ago, \"/srv/jsons/\\x1b[31mred.json\": "
                     "\"bad\\nline\"\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("Daemon version: \"v0.0.7\\x1b[2J\""), std::string::npos)
      << got;
}

TEST(StatusReportTest, DaemonRunningNeedsAProcessOfThisProgram) {
  EXPECT_FALSE(DaemonRunning(0));
  EXPECT_FALSE(DaemonRunning(-1));
  // 2^40 does not fit a 32-bit pid_t; cut down to 32 bits it would turn into 0.
  EXPECT_FALSE(DaemonRunning(1LL << 40));
  // The test binary runs, but it is not vorn-connect.
  EXPECT_FALSE(DaemonRunning(getpid()));
}

}  // namespace
}  // namespace vorn
