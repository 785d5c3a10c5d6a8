// What `status` prints after systemctl's report when the configuration sets
// state_dir: a short summary of <state_dir>/status.json, the file the daemon
// keeps about its backlog; and the reading of that file, which the daemon
// also uses at start to carry on from the figures its predecessor left.
// Functions without state: any thread.
#ifndef VORN_JOURNAL_STATUS_REPORT_H_
#define VORN_JOURNAL_STATUS_REPORT_H_

#include <time.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorn {

// The members of a status file that a reader relies on. A member that an
// older daemon did not write reads as absent (has_waiting false).
struct StatusFigures {
  std::string version;
  long long pid = 0;
  long long pending = 0, delivered = 0, given_up = 0, waiting = 0;
  bool has_waiting = false;
  bool has_oldest = false, has_delivery = false, has_failure = false;
  struct timespec oldest {
  }, delivery{}, failure{};
  std::string failure_file, failure_error;
};

// Reads the text of a status file; false, with why saying what is wrong,
// when it is not one.
bool DecodeStatus(const std::string& text, StatusFigures* s, std::string* why);

// The file's first 1 MiB + 1 bytes at most: enough to tell that a file is too
// large without reading gigabytes into memory first. written, when not null,
// gets the file's modification time. A link is not followed.
Result<std::string> ReadStatusFile(const std::string& path,
                                   struct timespec* written = nullptr);

// What the summary compares the file with.
struct StatusContext {
  time_t now = 0;
  // Whether the daemon that wrote the file still runs under this pid.
  std::function<bool(long long pid)> running;
  // The version of the program on disk (this program).
  std::string program_version;
  // When the file was last replaced (its modification time), if known.
  std::optional<struct timespec> written;
  // When the delivery journal beside it was last written, if known: a
  // journal that moved on long after the file tells that the daemon could
  // not replace the file.
  std::optional<struct timespec> journal_written;
  // Why the daemon cannot replace the file now ("the file system is
  // read-only"), or empty.
  std::string cannot_write;
};

// The summary's lines, a blank line first. content is the file's text, or
// the error of reading it (a missing file is told apart from others by its
// errno). Never fails: a damaged file is said to be unreadable.
std::string DeliveryStatusSummary(const std::string& path,
                                  const Result<std::string>& content,
                                  const StatusContext& ctx);

// Whether pid is a running process of this program (its name starts with
// "vorn-connect"), so a pid reused by another program reads as stopped.
bool DaemonRunning(long long pid);

// Prints the summary for the configured state_dir; prints nothing without
// one (or without a readable configuration that names one).
void PrintDeliveryStatus();

}  // namespace vorn

#endif  // VORN_JOURNAL_STATUS_REPORT_H_
