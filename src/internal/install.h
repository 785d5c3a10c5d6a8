// Service management: the systemd unit and the wrappers around systemctl and
// journalctl. Every child runs to its end before the next one starts and its
// exit status is ignored; none of these actions ends the process or reports
// a failure through its exit status. Command-line thread only.
#ifndef VORN_INTERNAL_INSTALL_H_
#define VORN_INTERNAL_INSTALL_H_

#include <string>

#include "platform/error.h"

namespace vorn {

// Action of `install`: writes the unit file and starts the service.
void RunInstall();
// Action of `uninstall`: stops the service and removes the unit file.
void RunUninstall();
// `systemctl <verb> vorn-connect.service` with its output on the terminal.
void RunServiceCommand(const char* verb);
// `journalctl -u vorn-connect.service -f -n 50` on the terminal.
void RunLogs();

// The unit file that runs the installed program in daemon mode.
std::string UnitFileText();

// Writes text to path: a missing file is created with mode 0644, an existing
// one is truncated and rewritten in place, keeping its mode and owner.
Error writeUnitFile(const std::string& path, const std::string& text);

}  // namespace vorn

#endif  // VORN_INTERNAL_INSTALL_H_
