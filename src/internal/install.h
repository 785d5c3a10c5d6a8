// Service management: the systemd unit and the wrappers around systemctl and
// journalctl. Command-line thread only.
#ifndef VORN_INTERNAL_INSTALL_H_
#define VORN_INTERNAL_INSTALL_H_

namespace vorn {

// Action of `install`: writes the unit file and starts the service.
void RunInstall();
// Action of `uninstall`: stops the service and removes the unit file.
void RunUninstall();
// `systemctl <verb> vorn-connect.service` with its output on the terminal.
void RunServiceCommand(const char* verb);
// `journalctl -u vorn-connect.service -f -n 50` on the terminal.
void RunLogs();

}  // namespace vorn

#endif  // VORN_INTERNAL_INSTALL_H_
