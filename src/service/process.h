// Child processes: the one way this program runs another program.
//
// A child is found through the PATH of the environment (never through a
// shell), inherits the environment, reads its standard input from /dev/null
// and writes its output either straight to this process's standard output and
// standard error, or to /dev/null. The caller blocks until the child ends, so
// at most one child exists at a time. Command-line thread only.
#ifndef VORN_SERVICE_PROCESS_H_
#define VORN_SERVICE_PROCESS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace vorn {

enum class ChildOutput {
  kConnected,  // the child writes to our standard output and error
  kDiscarded,  // the child's output goes to /dev/null
};

// Attached to the error of a child that could not be started at all (not
// found, not executable, no resources), as opposed to one that ran and failed.
struct StartFailure : ErrorDetail {};

// The full path of program as PATH finds it: a name with a slash is taken as
// it is; otherwise the first executable regular file named program in a
// PATH entry that is an absolute directory. Empty and relative entries (the
// working directory or one below it) are skipped: a program running as root
// must not pick up whatever lies in its working directory. Fails with
// `exec: "<program>": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& program);

// Runs argv[0] with the arguments argv[1..] and waits for it. Success when
// the child exits with status 0; otherwise "exit status N" or "signal: N"
// for a child that ran, or an error carrying StartFailure for one that could
// not be started. Callers that do not care about the outcome ignore it.
Error RunProcess(const std::vector<std::string>& argv, ChildOutput output);

}  // namespace vorn

#endif  // VORN_SERVICE_PROCESS_H_
