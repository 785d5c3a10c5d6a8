// Service management: the systemd unit and the wrappers around systemctl and
// journalctl. Every child runs to its end before the next one starts. The
// wrappers ignore their child's outcome; install and uninstall report theirs
// and tell the caller, which ends the process with the matching status.
// Command-line thread only.
#ifndef VORN_SERVICE_INSTALL_H_
#define VORN_SERVICE_INSTALL_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace vorn {

// Action of `install`: writes the unit file and the drop-in, then runs
// daemon-reload, enable and start. Prints the success line only when all of
// that worked, else one failure line; returns false after a failure line.
bool RunInstall();
// Action of `uninstall`: stops and disables the service, removes the unit
// file and the drop-in (and the drop-in directory when it is left empty) and
// reloads. Prints the final line only when both files are gone (a file that
// never existed counts); returns false after a failure line.
bool RunUninstall();
// `systemctl <verb> vorn-connect.service` with its output on the terminal.
void RunServiceCommand(const char* verb);
// `journalctl -u vorn-connect.service -f -n 50` on the terminal.
void RunLogs();

// The unit file that runs the installed program in daemon mode.
std::string UnitFileText();

// The drop-in `install` writes at kDropInPath: restart pacing without a start
// limit, so that a failing start is tried again every 5 s for ever, and a
// per-unit journald rate limit that a burst of files stays under.
std::string DropInText();

// Writes text to path: a missing file is created with mode 0644, an existing
// one is truncated and rewritten in place, keeping its mode and owner.
Error WriteUnitFile(const std::string& path, const std::string& text);

// Runs `systemctl <args...>` with its output discarded and waits for it.
// Returns RunProcess's outcome ("exit status N", or an error carrying
// StartFailure when systemctl could not be started); callers that only need
// the attempt ignore it.
Error RunSystemctl(const std::vector<std::string>& args);

}  // namespace vorn

#endif  // VORN_SERVICE_INSTALL_H_
