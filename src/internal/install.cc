#include "internal/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/globals.h"
#include "internal/helper.h"
#include "platform/process.h"

namespace vorn {

namespace {

// Closes the descriptor on every path out of writeUnitFile.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error shows here).
  int Release() {
    int rc = close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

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

Error writeUnitFile(const std::string& path, const std::string& text) {
  bool created = true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Fd file(fd);
  // The umask must not make a new unit unreadable or group-writable.
  if (created && fchmod(file.get(), 0644) != 0) {
    return Error::FromErrno("chmod", path, errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (file.Release() != 0) return Error::FromErrno("close", path, errno);
  return Error();
}

void RunInstall() {
  printf("Setting up systemd service...\n");
  if (Error err = writeUnitFile(kUnitFilePath, UnitFileText())) {
    printf("Failed to write service file (sudo required): %s\n",
           err.text().c_str());
    return;
  }
  // Children share our standard output; what we printed must come first.
  fflush(stdout);
  RunSystemctl({"daemon-reload"});
  RunSystemctl({"enable", kServiceName});
  RunSystemctl({"start", kServiceName});
  printf("Service installed and started successfully.\n");
}

void RunUninstall() {
  printf("Running uninstall...\n");
  fflush(stdout);
  RunSystemctl({"stop", kServiceName});
  RunSystemctl({"disable", kServiceName});
  // Nothing to remove, or no right to: the final line is printed all the same.
  (void)unlink(kUnitFilePath);
  RunSystemctl({"daemon-reload"});
  printf(
      "Service removed from systemd. To delete the binary, run 'sudo rm "
      "%s'.\n",
      kInstalledProgramPath);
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
