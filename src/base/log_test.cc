/*
 * Pins the exact bytes the logger emits. Some tests call Logger::Format with a fixed time to check
 * the look of a line; others let a whole Logger write into a pipe or a socket pair and read the
 * result back. The pipe gives the stream of bytes, while the socket pair shows where one write
 * call ends and the next begins. Expected times depend on the process-wide TZ variable, so tests
 * that compare whole lines hold a ScopedTZ while they format.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Runs the body with TZ set, restoring the previous zone afterwards.
class ScopedTZ {
 public:
  // The old value is copied because setenv may replace the storage that getenv points to. tzset
  // then makes the C library take up the new zone, since localtime_r is not required to look at TZ
  // again by itself.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty string, which the C library treats differently;
  // old_ is empty in both cases.
  bool had_ = false;
  std::string old_;
};

// 2025-06-01T12:03:07Z
constexpr time_t kWhen = 1748779387;

// The line is built before zone is destroyed, so it is formatted under tz, and the earlier zone is
// back by the time the caller has the string. Each row of a table can thus use a zone of its own.
std::string FormatAt(long nsec, const char* tz) {
  ScopedTZ zone(tz);
  return Logger::Format({kWhen, nsec}, Level::kInfo, "m", {});
}

// POSIX zone strings count hours west of Greenwich as positive, so the signs look reversed: CEST-2
// gives +02:00, and XST+5:30 turns 12:03:07 into 06:33:07-05:30. The fraction loses its trailing
// zeros only: 120000000 ns is .12, 1 ns keeps all nine digits, and 0 ns drops the point too.
TEST(LoggerTest, TimeIsRfc3339WithTrimmedFraction) {
  struct Case {
    long nsec;
    const char* tz;
    const char* want;
  } cases[] = {
      {512843900, "CEST-2", "2025-06-01T14:03:07.5128439+02:00"},
      {500000000, "UTC0", "2025-06-01T12:03:07.5Z"},
      {120000000, "UTC0", "2025-06-01T12:03:07.12Z"},
      {0, "UTC0", "2025-06-01T12:03:07Z"},
      {1, "UTC0", "2025-06-01T12:03:07.000000001Z"},
      {0, "XST+5:30", "2025-06-01T06:33:07-05:30"},
  };
  for (const Case& c : cases) {
    std::string want = std::string("{\"time\":\"") + c.want +
                       "\",\"level\":\"INFO\",\"msg\":\"m\"}\n";
    EXPECT_EQ(FormatAt(c.nsec, c.tz), want) << c.nsec << " " << c.tz;
  }
}

// Times past January 2038 need a 64-bit time_t on 32-bit boards; a time or
// fraction no calendar can show is written as the epoch, never as garbage.
TEST(LoggerTest, TimesPast2038AndOutOfRange) {
  // Seconds beyond the calendar fall back to the epoch, whereas nanoseconds outside 0 to 999999999
  // cost only the fraction: kWhen with 1000000000 or -1 still shows 12:03:07. The braces in
  // time_t{4102444800} forbid narrowing, so the test does not even compile with a 32-bit time_t.
  struct Case {
    time_t sec;
    long nsec;
    const char* want;
  } cases[] = {
      {time_t{2147483647} + 1, 0, "2038-01-19T03:14:08Z"},
      {time_t{4102444800}, 250000000, "2100-01-01T00:00:00.25Z"},
      {std::numeric_limits<time_t>::max(), 0, "1970-01-01T00:00:00Z"},
      {kWhen, 1000000000, "2025-06-01T12:03:07Z"},
      {kWhen, -1, "2025-06-01T12:03:07Z"},
  };
  ScopedTZ zone("UTC0");
  for (const Case& c : cases) {
    std::string want = std::string("{\"time\":\"") + c.want +
                       "\",\"level\":\"INFO\",\"msg\":\"m\"}\n";
    EXPECT_EQ(Logger::Format({c.sec, c.nsec}, Level::kInfo, "m", {}), want)
        << c.sec << " " << c.nsec;
  }
}

TEST(LoggerTest, EscapesStringsByteForByte) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x00\x08\x0c\x1f", 4), "\"\\u0000\\u0008\\u000c\\u001f\""},
      {"<a>&\x7f/", "\"<a>&\x7f/\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"x\xffy", "\"x\\ufffdy\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},             // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
  };
  ScopedTZ zone("UTC0");
  for (const Case& c : cases) {
    std::string line = Logger::Format({0, 0}, Level::kWarn, c.in, {});
    std::string want =
        "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"WARN\",\"msg\":" +
        c.want + "}\n";
    EXPECT_EQ(line, want) << "input: " << c.in;
  }
}

// Both dir attributes survive in call order, so attributes act as a list and not as a map.
// Integers are written bare, with their sign.
TEST(LoggerTest, AttributesKeepOrderDuplicatesAndKinds) {
  ScopedTZ zone("UTC0");
  std::string line = Logger::Format(
      {0, 0}, Level::kError, "File watcher started",
      {Str("dir", "/a"), Str("dir", "/b"), Int("attempt", 3), Int("n", -42)});
  EXPECT_EQ(line,
            "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"ERROR\","
            "\"msg\":\"File watcher started\",\"dir\":\"/a\",\"dir\":\"/b\","
            "\"attempt\":3,\"n\":-42}\n");
}

// A pipe whose read end collects everything the logger wrote.
class PipeLogger {
 public:
  // The read end is non-blocking because the write end stays open, and a blocking read of the
  // empty pipe would wait forever. The larger pipe is for the threaded test, where nothing reads
  // until all writers are done: 200 records of over 3000 bytes exceed 600 KB, and a full pipe
  // would block them.
  PipeLogger() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~PipeLogger() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Takes the bytes out of the pipe, so each call returns just what was written since the one
  // before. The loop ends when read fails with EAGAIN on the empty pipe.
  std::string Drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2];
};

// The clock is a callback that counts its calls. The Info record afterwards proves that the same
// logger does write and reads the clock once for a record, so the zero and the empty pipe before
// it mean something.
TEST(LoggerTest, DebugIsDroppedBeforeTheClockIsRead) {
  PipeLogger out;
  int clock_reads = 0;
  Logger log(out.fd(), [&] {
    ++clock_reads;
    return timespec{0, 0};
  });
  log.Debug("Debouncer: new timer", {Str("file", "/x")});
  EXPECT_EQ(clock_reads, 0);
  EXPECT_EQ(out.Drain(), "");
  log.Info("seen");
  EXPECT_EQ(clock_reads, 1);
  EXPECT_NE(out.Drain().find("\"msg\":\"seen\"}\n"), std::string::npos);
}

// A record here stays below the 4096 bytes up to which Linux never interleaves pipe writes, so one
// sent in a single write arrives whole.
TEST(LoggerTest, ConcurrentRecordsNeverMix) {
  PipeLogger out;
  Logger log(out.fd());
  const std::string payload(3000, 'p');
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run. The
    // other captures are references, valid until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        log.Info("line", {Int("thread", t), Str("payload", payload)});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string all = out.Drain();
  int lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = all.substr(start, nl - start);
    EXPECT_EQ(line.front(), '{');
    EXPECT_NE(line.find("\"payload\":\"" + payload + "\"}"), std::string::npos);
    ++lines;
  }
  // start is now just past the last newline; if it is also the end of the text, no partial record
  // trails behind.
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(lines, kThreads * kEach);
}

// Under journald each line starts with its syslog priority and is otherwise
// the very line written without it.
TEST(LoggerTest, SyslogPriorityPrefixesEachRecord) {
  ScopedTZ zone("UTC0");
  PipeLogger plain_out, journal_out;
  // With one fixed clock for both loggers, the priority prefix is the only difference their output
  // may show.
  auto at_epoch = [] { return timespec{0, 0}; };
  Logger plain(plain_out.fd(), at_epoch);
  Logger journal(journal_out.fd(), at_epoch, /*syslog_priority=*/true);
  struct Case {
    Level level;
    const char* prefix;
  } cases[] = {
      {Level::kError, "<3>"},
      {Level::kWarn, "<4>"},
      {Level::kInfo, "<6>"},
      {Level::kDebug, ""},  // dropped, as without the prefix
  };
  for (const Case& c : cases) {
    plain.Log(c.level, "m", {Str("k", "v")});
    journal.Log(c.level, "m", {Str("k", "v")});
    std::string line = plain_out.Drain();
    EXPECT_EQ(journal_out.Drain(), line.empty() ? "" : c.prefix + line)
        << static_cast<int>(c.level);
  }
}

TEST(LoggerTest, JournalStreamMustNameTheDescriptorsInode) {
  PipeLogger out;
  struct stat st;
  ASSERT_EQ(fstat(out.fd(), &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  std::string other_ino = std::to_string(st.st_ino + 1);
  // The value is the decimal device and inode joined by a colon, taken from the pipe itself. The
  // swapped row expects a match only if both numbers happen to be equal, so the table holds on any
  // machine. The rows with a sign or a leading blank matter because strtoul and its relatives
  // would accept both.
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + other_ino, false},  // inherited from a parent's stdout
      {ino + ":" + dev, dev == ino},
      {dev + ":" + ino + "x", false},
      {dev + ":" + ino + ":1", false},
      {dev + ":", false},
      {":" + ino, false},
      {"-" + dev + ":" + ino, false},
      {" " + dev + ":" + ino, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJournalStream(out.fd(), c.value.c_str()), c.want) << c.value;
  }
  EXPECT_FALSE(IsJournalStream(out.fd(), nullptr));
  EXPECT_FALSE(IsJournalStream(-1, (dev + ":" + ino).c_str()));
}

// A datagram socket keeps each write call apart: what it holds is the list
// of writes the logger made.
class WriteCounter {
 public:
  WriteCounter() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    // Nothing reads until Writes is called, so a batch has to fit in the socket buffers or the
    // logger would block. The kernel may grant less than 4 MB, capping the size without an error.
    int size = 4 << 20;
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~WriteCounter() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // The "msg" of every record, one string per write call.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    // One recv must take a whole message, because the part of it that does not fit is discarded.
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      std::string msgs, all(buf.data(), static_cast<size_t>(n));
      for (size_t at = 0;
           (at = all.find("\"msg\":\"", at)) != std::string::npos;) {
        // Skips the 7 characters of the key, colon and opening quote, then takes the text up to
        // the next quote. Records a and b sent in one write give "a b ". This works because no
        // message used here contains a quote.
        at += 7;
        msgs += all.substr(at, all.find('"', at) - at) + " ";
      }
      out.push_back(msgs);
    }
    return out;
  }

 private:
  int fds_[2];
};

TEST(LoggerTest, BatchesWriteTheirRecordsInOrderWithOneCall) {
  using W = std::vector<std::string>;
  WriteCounter out;
  Logger log(out.fd());
  log.Info("a");
  log.Info("b");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(out.Writes(), (W{"a ", "b "}));  // no batch: one call each

  {
    // A batch belongs to the logger and not to the thread that opened it, so d is held as well.
    // The join before e makes the order c, d, e certain.
    LogBatch batch(&log);
    log.Info("c");
    std::thread([&] { log.Info("d"); }).join();  // another thread joins in
    log.Info("e");
    EXPECT_EQ(out.Writes(), W{});
  }
  EXPECT_EQ(out.Writes(), (W{"c d e "}));

  {
    LogBatch outer(&log);
    log.Info("f");
    {
      LogBatch inner(&log);
      log.Info("g");
    }  // the first batch to close writes everything held
    EXPECT_EQ(out.Writes(), (W{"f g "}));
    // Flush brings out h while outer is still open, and closing outer then brings out i without
    // repeating h.
    log.Info("h");
    log.Flush();
    EXPECT_EQ(out.Writes(), (W{"h "}));
    log.Info("i");
  }
  EXPECT_EQ(out.Writes(), (W{"i "}));

  // A long batch reaches the reader in pieces of about kLogBufferLimit.
  const std::string filler(1000, 'x');
  {
    LogBatch batch(&log);
    for (int i = 0; i < 100; i++) log.Info("r", {Str("filler", filler)});
  }
  W pieces = out.Writes();
  std::string all;
  for (const std::string& p : pieces) all += p;
  EXPECT_EQ(pieces.size(), 2u);  // 107 KB: one at the limit, one at the end
  size_t records = 0;
  // Each record adds "r " to the joined text, so 100 matches show that none was lost or doubled
  // where the batch was cut.
  for (size_t at = 0; (at = all.find("r ", at)) != std::string::npos; at += 2)
    records++;
  EXPECT_EQ(records, 100u);

  LogBatch none(nullptr);  // no logger: nothing to hold
}

}  // namespace
}  // namespace vorn
