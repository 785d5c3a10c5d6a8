#include "service/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <memory>

extern char** environ;

namespace vorn {

namespace {

Error StartError(std::string text) {
  return Error(std::move(text), std::make_shared<StartFailure>());
}

// 0 when path is a regular file this process may execute, else an errno.
int ExecutableFileError(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

// Owns the spawn attributes and file actions for one posix_spawnp call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Prepare(ChildOutput output) {
    int rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO,
                                              "/dev/null", O_RDONLY, 0);
    if (rc == 0 && output == ChildOutput::kDiscarded) {
      rc = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO,
                                            "/dev/null", O_WRONLY, 0);
      if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO,
                                              STDERR_FILENO);
      }
    }
    if (rc != 0) return rc;
    // The program blocks or ignores some signals for its own reasons (the
    // daemon blocks SIGINT and SIGTERM, SIGPIPE is ignored). A child starts
    // with nothing blocked and those at their default, so that an interrupt
    // typed at the terminal ends `journalctl -f` too.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    return posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return "signal: " + text;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    int err = ExecutableFileError(program);
    if (err == 0) return program;
    return StartError("exec: \"" + program + "\": " + ErrnoText(err));
  }
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size() && !program.empty()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Only absolute entries: an empty or relative one names the working
    // directory or something below it.
    if (end > start && dirs[start] == '/') {
      std::string candidate = dirs.substr(start, end - start);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (ExecutableFileError(candidate) == 0) return candidate;
    }
    start = end + 1;
  }
  return StartError("exec: \"" + program +
                    "\": executable file not found in $PATH");
}

Error RunProcess(const std::vector<std::string>& argv, ChildOutput output) {
  if (argv.empty()) return StartError("exec: no program given");
  Result<std::string> found = LookPath(argv[0]);
  if (!found.ok()) return found.error();

  SpawnSetup setup;
  if (int rc = setup.Prepare(output); rc != 0) {
    return StartError("exec: \"" + argv[0] + "\": " + ErrnoText(rc));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  // The path already holds a slash, so posix_spawnp runs exactly that file.
  int rc = posix_spawnp(&pid, found->c_str(), setup.actions(), setup.attr(),
                        args.data(), environ);
  if (rc != 0) {
    return StartError("fork/exec " + *found + ": " + ErrnoText(rc));
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", *found, errno);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error(SignalText(WTERMSIG(status)));
  return Error("exit status unknown");
}

}  // namespace vorn
