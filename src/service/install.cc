#include "service/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/globals.h"
#include "service/process.h"

namespace vorn {

std::string UnitFileText() {
  return std::string(
             "[Unit]\n"
             "Description=vorn-connect File Listener\n"
             "After=network.target\n"
             "\n"
             "[Service]\n"
             "ExecStart=") +
         kInstalledProgramPath +
         " daemon\n"
         "Restart=always\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string DropInText() {
  return "# Written by 'vorn-connect install', removed by 'vorn-connect "
         "uninstall'.\n"
         "# Settings of your own go in override.conf ('sudo systemctl edit "
         "vorn-connect'),\n"
         "# which is read after this file.\n"
         "[Unit]\n"
         "# A start that fails (a disk mounted late, an address not reachable "
         "yet) is\n"
         "# tried again every RestartSec for as long as it takes.\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "RestartSec=5s\n"
         "# Where the daemon claims its watched directories; writable under\n"
         "# ProtectSystem=strict, and kept while the service is stopped, since "
         "a\n"
         "# daemon run by hand may hold a claim there.\n"
         "RuntimeDirectory=vorn-connect\n"
         "RuntimeDirectoryPreserve=yes\n"
         "# A burst of files writes a few records per file; journald's "
         "default limit\n"
         "# would drop most of them.\n"
         "LogRateLimitIntervalSec=30s\n"
         "LogRateLimitBurst=1000000\n";
}

namespace {

Error WriteDropIn() {
  if (mkdir(kDropInDirPath, 0755) == 0) {
    // The umask must not hide the drop-in from systemd's tools.
    if (chmod(kDropInDirPath, 0755) != 0) {
      return Error::FromErrno("chmod", kDropInDirPath, errno);
    }
  } else if (errno != EEXIST) {
    return Error::FromErrno("mkdir", kDropInDirPath, errno);
  }
  return WriteUnitFile(kDropInPath, DropInText());
}

}  // namespace

Error WriteUnitFile(const std::string& path, const std::string& text) {
  bool created = true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return Error::FromErrno("open", path, errno);
  UniqueFd file(fd);
  // The umask must not make a new unit unreadable or group-writable.
  if (created && fchmod(file.get(), 0644) != 0) {
    return Error::FromErrno("chmod", path, errno);
  }
  if (Error err = WriteAll(file.get(), text, path); !err.ok()) return err;
  // A deferred write error shows when the descriptor is closed.
  if (close(file.release()) != 0) return Error::FromErrno("close", path, errno);
  return Error();
}

Error RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, ChildOutput::kDiscarded);
}

bool RunInstall() {
  printf("Setting up systemd service...\n");
  Error written = WriteUnitFile(kUnitFilePath, UnitFileText());
  if (written.ok()) written = WriteDropIn();
  if (!written.ok()) {
    printf("Failed to write service file (sudo required): %s\n",
           written.text().c_str());
    return false;
  }
  // Children share our standard output; what we printed must come first.
  fflush(stdout);
  // All three run whatever the others did, as they always have: in a chroot
  // that builds an image, daemon-reload and start fail while enable still
  // does its part for the first boot. The first failure is the one named.
  const std::vector<std::string> steps[] = {
      {"daemon-reload"}, {"enable", kServiceName}, {"start", kServiceName}};
  std::string failure;
  for (const std::vector<std::string>& step : steps) {
    Error err = RunSystemctl(step);
    if (err.ok() || !failure.empty()) continue;
    if (err.Find<StartFailure>() != nullptr) {
      failure = "systemctl could not be started: " + err.text();
    } else {
      std::string name = "systemctl";
      for (const std::string& arg : step) name += " " + arg;
      failure = name + " failed: " + err.text();
    }
  }
  if (!failure.empty()) {
    printf(
        "Service file written, but %s. Run 'vorn-connect status' for "
        "details.\n",
        failure.c_str());
    return false;
  }
  printf("Service installed and started successfully.\n");
  return true;
}

bool RunUninstall() {
  printf("Running uninstall...\n");
  fflush(stdout);
  (void)RunSystemctl({"stop", kServiceName});
  (void)RunSystemctl({"disable", kServiceName});
  // The unit first, then the drop-in and its directory when nothing of the
  // operator's own is left in it; the first failure is the one named.
  Error removed;
  for (const char* path : {kUnitFilePath, kDropInPath}) {
    if (unlink(path) != 0 && errno != ENOENT && removed.ok()) {
      removed = Error::FromErrno("remove", path, errno);
    }
  }
  (void)rmdir(kDropInDirPath);
  // The reload runs either way, so systemd forgets a unit that did go.
  (void)RunSystemctl({"daemon-reload"});
  if (!removed.ok()) {
    printf("Failed to remove service file: %s\n", removed.text().c_str());
    return false;
  }
  printf(
      "Service removed from systemd. To delete the binary, run 'sudo rm "
      "%s'.\n",
      kInstalledProgramPath);
  return true;
}

void RunServiceCommand(const char* verb) {
  fflush(stdout);
  (void)RunProcess({"systemctl", verb, kServiceName}, ChildOutput::kConnected);
}

void RunLogs() {
  fflush(stdout);
  (void)RunProcess({"journalctl", "-u", kServiceName, "-f", "-n", "50"},
                   ChildOutput::kConnected);
}

}  // namespace vorn
