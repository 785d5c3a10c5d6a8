/*
 * Runs real programs through RunProcess and LookPath and checks the error text, the PATH search,
 * the output routing and the signal state of the child. CapturedOutput and ScopedPath change
 * process-wide state (descriptors 1 and 2, the PATH variable) and undo it when they go out of
 * scope. The fixture supplies a scratch directory in which Tool plants executables, links and
 * plain files for the search to find or skip.
 */
#include "service/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Sends this process's standard output and error into a memory file while
// it lives; Text() returns what arrived.
class CapturedOutput {
 public:
  CapturedOutput() {
    // Text still buffered from before belongs to the real output, so it is flushed before the
    // descriptors are switched.
    fflush(stdout);
    fflush(stderr);
    fd_ = memfd_create("captured", MFD_CLOEXEC);
    // The saved copies are close-on-exec, so a child sees only the redirected descriptors 1 and 2.
    saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fd_, STDOUT_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~CapturedOutput() {
    Restore();
    close(fd_);
  }
  // Restoring first flushes this process's own buffered output into the memory file. It also ends
  // the capture, so later output is not recorded.
  std::string Text() {
    Restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Descriptors 1 and 2 were duplicates of fd_ and shared its file offset, which now stands
    // after the last write. pread takes its own offset and so starts from the beginning.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      text.append(buf, n);
      off += n;
    }
    return text;
  }

 private:
  void Restore() {
    // -1 marks the work as done, which lets the destructor call this again after Text().
    if (saved_out_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  int fd_, saved_out_, saved_err_;
};

// Sets PATH for one test and puts the old value back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer from getenv. had_ keeps an unset
    // PATH apart from an empty one.
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_;
  std::string old_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorn-process-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // dir_/sub/name: a link to target, or a plain file when target is empty.
  std::string Tool(const std::string& sub, const std::string& name,
                   const std::string& target, int mode = 0755) {
    fs::create_directories(dir_ / sub);
    fs::path p = dir_ / sub / name;
    if (target.empty()) {
      FILE* f = fopen(p.c_str(), "w");
      fclose(f);
      chmod(p.c_str(), mode);
    } else {
      fs::create_symlink(target, p);
    }
    return p.string();
  }

  fs::path dir_;
};

// Each child here does start, so a failure must carry the exit status or signal but no
// StartFailure. The bare names go through the PATH search; the names with a slash skip it.
TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"/bin/true"}, ""},
      {{"true"}, ""},
      {{"/bin/false"}, "exit status 1"},
      {{"ls", "/nonexistent-vorn-path"}, "exit status 2"},
      {{"python3", "-c", "import os; os.kill(os.getpid(), 9)"},
       "signal: killed"},
  };
  for (const Case& c : cases) {
    Error err = RunProcess(c.argv, ChildOutput::kDiscarded);
    EXPECT_EQ(err.text(), c.error) << c.argv[0];
    EXPECT_EQ(err.Find<StartFailure>(), nullptr) << c.argv[0];
  }
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  // Neither entry exists, as nothing creates dir_/empty, so curl is not found even on a machine
  // that has it.
  ScopedPath path((dir_ / "empty").string() + ":/nonexistent-vorn-dir");
  // With no execute bit set, access(X_OK) fails for root as well, so the result does not depend on
  // who runs the test.
  std::string plain = Tool("bin", "plain", "", 0644);
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"curl", "exec: \"curl\": executable file not found in $PATH"},
      {"", "exec: \"\": executable file not found in $PATH"},
      {"/nonexistent-vorn-dir/x",
       "exec: \"/nonexistent-vorn-dir/x\": no such file or directory"},
      {"/", "exec: \"/\": is a directory"},
      {plain, "exec: \"" + plain + "\": permission denied"},
  };
  for (const Case& c : cases) {
    Error err = RunProcess({c.program}, ChildOutput::kDiscarded);
    EXPECT_EQ(err.text(), c.error) << c.program;
    EXPECT_NE(err.Find<StartFailure>(), nullptr) << c.program;
  }
  // An empty argv has no program to name, so only the StartFailure detail is checked.
  EXPECT_EQ(
      RunProcess({}, ChildOutput::kDiscarded).Find<StartFailure>() != nullptr,
      true);
}

TEST_F(ProcessTest, LookPathTakesTheFirstExecutableInPath) {
  std::string second = Tool("b", "tool", "/bin/true");
  Tool("a", "tool", "", 0644);                  // not executable: skipped
  fs::create_directories(dir_ / "c" / "tool");  // a directory: skipped
  // The search meets c/tool (a directory), an empty entry, a/tool (mode 0644) and then b/tool. The
  // slash after b must not be doubled, or the result would differ from second.
  ScopedPath path((dir_ / "c").string() + "::" + (dir_ / "a").string() + ":" +
                  (dir_ / "b").string() + "/");
  Result<std::string> found = LookPath("tool");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, second);
  EXPECT_TRUE(RunProcess({"tool"}, ChildOutput::kDiscarded).ok());
}

TEST_F(ProcessTest, LookPathIgnoresTheWorkingDirectory) {
  Tool("cwd", "vorn-here", "/bin/true");
  // The copy in sub is what the relative entries "sub" and "./sub" would find if they were
  // searched.
  Tool("cwd/sub", "vorn-here", "/bin/true");
  fs::path old = fs::current_path();
  fs::current_path(dir_ / "cwd");
  for (const char* path :
       {"", ":", "::/nonexistent-vorn-dir", "/x:", ".", "sub", "./sub:/x"}) {
    ScopedPath scoped(path);
    EXPECT_FALSE(LookPath("vorn-here").ok()) << "PATH=" << path;
  }
  {
    // Here only for its destructor, which puts the old PATH back after the unsetenv.
    ScopedPath scoped("/bin");
    unsetenv("PATH");
    EXPECT_FALSE(LookPath("vorn-here").ok()) << "PATH unset";
  }
  // The loop uses EXPECT, which does not return early, so this line is reached before TearDown
  // deletes the directory.
  fs::current_path(old);
}

TEST_F(ProcessTest, ConnectedOutputReachesOursDiscardedDoesNot) {
  // Printed by the child, this value shows that the environment is passed on.
  setenv("VORN_PROCESS_PROBE", "inherited", 1);
  std::string connected, discarded;
  {
    CapturedOutput out;
    EXPECT_TRUE(
        RunProcess({"printenv", "VORN_PROCESS_PROBE"}, ChildOutput::kConnected)
            .ok());
    EXPECT_FALSE(
        RunProcess({"ls", "/nonexistent-vorn-path"}, ChildOutput::kConnected)
            .ok());
    connected = out.Text();
  }
  {
    CapturedOutput out;
    EXPECT_TRUE(
        RunProcess({"printenv", "VORN_PROCESS_PROBE"}, ChildOutput::kDiscarded)
            .ok());
    EXPECT_FALSE(
        RunProcess({"ls", "/nonexistent-vorn-path"}, ChildOutput::kDiscarded)
            .ok());
    discarded = out.Text();
  }
  unsetenv("VORN_PROCESS_PROBE");
  // Both streams share one file and the children run one after the other, so the order is fixed.
  // Only the start is compared, because the rest of the message is worded by ls.
  EXPECT_EQ(connected.rfind("inherited\nls: ", 0), 0u) << connected;
  EXPECT_EQ(discarded, "");
}

TEST_F(ProcessTest, ChildReadsNothingAndStartsWithDefaultSignals) {
  // Whatever this process blocks or ignores, the child starts clean.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A blocked mask and ignored signals both survive exec, so without the reset in
  // SpawnSetup::Prepare the child would show them in its status.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  std::string text;
  {
    CapturedOutput out;
    EXPECT_TRUE(
        RunProcess({"readlink", "/proc/self/fd/0"}, ChildOutput::kConnected)
            .ok());
    EXPECT_TRUE(RunProcess({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                           ChildOutput::kConnected)
                    .ok());
    text = out.Text();
  }
  // Restored before the ASSERT lines, which could leave the test early with the signals still
  // changed.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  // "/dev/null\nSigBlk:\t<hex>\nSigIgn:\t<hex>\n"
  ASSERT_EQ(text.rfind("/dev/null\nSigBlk:\t", 0), 0u) << text;
  size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << text;
  unsigned long long blocked = std::stoull(text.substr(19, 16), nullptr, 16);
  unsigned long long ignored =
      std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(blocked, 0u) << text;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    // Signal n is bit n - 1 of the mask: SIGINT (2) is 0x2 and SIGPIPE (13) is 0x1000.
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig;
  }
}

}  // namespace
}  // namespace vorn
