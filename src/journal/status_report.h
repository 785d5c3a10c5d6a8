// What `status` prints after systemctl's report when the configuration sets
// state_dir: a short summary of <state_dir>/status.json, the file the daemon
// keeps about its backlog. Command-line thread only.
#ifndef VORN_JOURNAL_STATUS_REPORT_H_
#define VORN_JOURNAL_STATUS_REPORT_H_

#include <time.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace vorn {

// What the summary compares the file with.
struct StatusContext {
  time_t now = 0;
  // Whether the daemon that wrote the file still runs under this pid.
  std::function<bool(long long pid)> running;
  // The version of the program on disk (this program).
  std::string program_version;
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
