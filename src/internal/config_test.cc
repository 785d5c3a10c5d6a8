// The configuration dialogue's pieces and the saving of the file.
#include "internal/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/helper.h"
#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::ListDir;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A failed stat gives 0, which none of the expected modes equals, so a missing file fails the
// comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Feeds input to stdinReader through a pipe and captures standard output.
class DialogueTest : public ::testing::Test {
 protected:
  // The whole input is written before anything reads it, so it must fit in the pipe's buffer.
  // Closing the write end makes the reader meet end of input after the last byte instead of
  // waiting for more.
  void Feed(const std::string& input) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    close(fds[1]);
    if (fd_ >= 0) close(fd_);
    fd_ = fds[0];
    stdinReader.Reset(fd_);
  }
  // The reader is global and outlives the fixture, so it is pointed back at standard input once
  // the pipe is closed.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    stdinReader.Reset(STDIN_FILENO);
  }
  int fd_ = -1;
};

// The table pins the rules of a prompt. A secret is shown as a fixed eight stars, whatever its
// length. The hint about "-" appears only for an optional field that has a value, and "-" is an
// ordinary answer for a required one. Blanks are trimmed at both ends, including the Unicode ones
// U+00A0 and U+3000, but kept inside the answer.
TEST_F(DialogueTest, PromptFieldShowsReadsAndInterpretsOneAnswer) {
  struct Case {
    std::string answer;  // the whole input
    std::string current;
    bool optional, secret;
    std::string shown, result;
  } cases[] = {
      {"\n", "", false, false, "P: ", ""},
      {"\n", "cur", false, false, "P [cur]: ", "cur"},
      {"\n", "cur", true, false, "P [cur] (- to clear): ", "cur"},
      {"\n", "s3cret-key", false, true, "P [********]: ", "s3cret-key"},
      {"\n", "k", true, true, "P [********] (- to clear): ", "k"},
      {"new\n", "cur", false, false, "P [cur]: ", "new"},
      {"  spaced  value \r\n", "cur", false, false, "P [cur]: ", "spaced  value"},
      {"\xC2\xA0 x \xE3\x80\x80\n", "", false, false, "P: ", "x"},
      {" \t \r\n", "cur", false, true, "P [********]: ", "cur"},
      {"-\n", "cur", true, false, "P [cur] (- to clear): ", ""},
      {" - \n", "", true, false, "P: ", ""},
      {"-\n", "cur", false, false, "P [cur]: ", "-"},
      {"-\n", "key", false, true, "P [********]: ", "-"},
      {"--\n", "cur", true, false, "P [cur] (- to clear): ", "--"},
      // End of input: what came before it is the answer.
      {"", "cur", false, false, "P [cur]: ", "cur"},
      {"partial", "cur", false, false, "P [cur]: ", "partial"},
  };
  for (const Case& c : cases) {
    Feed(c.answer);
    ::testing::internal::CaptureStdout();
    std::string got = PromptField("P", c.current, c.optional, c.secret);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.shown) << "answer: " << c.answer;
    EXPECT_EQ(got, c.result) << "answer: " << c.answer;
  }
}

// The prompts run URL, key, JSON, PDF, quarantine, while Config lists the key first and PDF before
// JSON. So "/j" lands in JsonDir, "-" clears PdfDir, and the quarantine prompt finds no input and
// keeps "/old-q". The URL comes back as typed, because the prompts do not normalise.
TEST_F(DialogueTest, FivePromptsTakeOneLineEachInOrder) {
  Feed("HTTPS://h/x\r\nkey\n/j\n-\n");  // the last prompt meets end of input
  Config current{"old-key", "https://old", "/old-pdf", "/old-json", "/old-q"};
  ::testing::internal::CaptureStdout();
  Config got = promptConfigFields(current);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (Config{"key", "HTTPS://h/x", "", "/j", "/old-q"}));
  EXPECT_EQ(out,
            "Halvex WebAPI URL [https://old]: "
            "API Key [********]: "
            "Path to JSON directory (e.g. /home/pi/jsons) [/old-json]: "
            "Path to PDF directory (optional, e.g. /home/pi/pdfs) [/old-pdf] (- to clear): "
            "Path to quarantine directory (optional, e.g. /home/pi/quarantine) [/old-q] (- to clear): ");
  // The stored key must not be echoed to the terminal.
  EXPECT_EQ(out.find("old-key"), std::string::npos);
  // Later prompts keep getting empty answers.
  ::testing::internal::CaptureStdout();
  // At end of input each prompt keeps its current value, so the record comes back unchanged.
  EXPECT_EQ(promptConfigFields(got), got);
  ::testing::internal::GetCapturedStdout();
}

// Five empty answers keep the five prompted fields. "vorn" occurs only in the state directory, so
// its absence from the output shows that this field is never mentioned.
TEST_F(DialogueTest, StateDirHasNoPromptAndIsCarriedThrough) {
  Feed("\n\n\n\n\n");
  Config current{"k", "https://h", "", "/j", "", "/var/lib/vorn"};
  ::testing::internal::CaptureStdout();
  Config got = promptConfigFields(current);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, current);
  EXPECT_EQ(out.find("vorn"), std::string::npos) << out;
}

TEST(ConfigFileTest, LayoutIsFixedToTheByte) {
  Result<std::string> text = EncodeConfigFile(
      Config{"k\"e\\y", "https://10.0.0.5:8443", "", "/home/pi/jsons", "<&>\n\x01\xE2\x80\xA8\xC3\xA9\xFF"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"api_key\": \"k\\\"e\\\\y\",\n"
            "  \"api_url\": \"https://10.0.0.5:8443\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/home/pi/jsons\",\n"
            "  \"quarantine_dir\": \"\\u003c\\u0026\\u003e\\n\\u0001\\u2028\xC3\xA9\\ufffd\"\n"
            "}");
}

TEST(ConfigFileTest, StateDirIsASixthLineOnlyWhenSet) {
  Config cfg{"k", "https://h", "/p", "/j", "/q", ""};
  const std::string five =
      "{\n"
      "  \"api_key\": \"k\",\n"
      "  \"api_url\": \"https://h\",\n"
      "  \"pdf_dir\": \"/p\",\n"
      "  \"json_dir\": \"/j\",\n"
      "  \"quarantine_dir\": \"/q\"\n"
      "}";
  EXPECT_EQ(*EncodeConfigFile(cfg), five);
  cfg.StateDir = "/var/lib/\"vorn\"";
  // Cutting two characters removes the final newline and brace, so the sixth member can be joined
  // on with a comma.
  EXPECT_EQ(*EncodeConfigFile(cfg),
            five.substr(0, five.size() - 2) +
                ",\n  \"state_dir\": \"/var/lib/\\\"vorn\\\"\"\n}");
  // Blanks are a name like any other and are kept.
  cfg.StateDir = " ";
  EXPECT_NE(EncodeConfigFile(cfg)->find("\"state_dir\": \" \""), std::string::npos);
}

class PersistConfigTest : public ::testing::Test {
 protected:
  // The umask is pinned so that the modes checked below do not depend on the environment running
  // the tests.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
  const Config cfg_{"key", "https://10.0.0.5:8443", "/p", "/j", ""};
};

// Saving, loading and saving again must give the same bytes. The directory listing at the end
// shows that no temporary file stays behind.
TEST_F(PersistConfigTest, SavedFileReloadsToTheSameRecord) {
  std::string file = dir_ / "c.json";
  ASSERT_TRUE(persistConfigTo(file, cfg_).ok());
  EXPECT_EQ(ModeOf(file), 0600u);
  std::string first = ReadText(file);
  EXPECT_EQ(first, *EncodeConfigFile(cfg_));
  Config back;
  ASSERT_TRUE(LoadConfigFrom(file, &back).ok());
  EXPECT_EQ(back, cfg_);
  ASSERT_TRUE(persistConfigTo(file, back).ok());
  EXPECT_EQ(ReadText(file), first);
  // Texts that need escapes survive the round trip too.
  Config odd{" k\t\"\\ ", "http://[::1]:80", "/\xC3\xA9<&>", "/j\n", "\xE2\x80\xA8",
             "/s\t\xC3\xA9"};
  // Loading normalises the URL, so this one is already in canonical form; its explicit port 80
  // must survive as well.
  ASSERT_TRUE(persistConfigTo(file, odd).ok());
  ASSERT_TRUE(LoadConfigFrom(file, &back).ok());
  EXPECT_EQ(back, odd);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

TEST_F(PersistConfigTest, ReplacesAllContentAndKeepsModeAndOwner) {
  std::string file = dir_ / "c.json";
  {
    // Longer than the new content, so a rewrite that failed to truncate would leave a visible tail
    // of x.
    std::ofstream(file) << std::string(5000, 'x');
  }
  // Differs from the 0600 given to new files, so the later check can tell a kept mode from a fresh
  // one.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  if (geteuid() == 0) {
    // Different user and group numbers expose a mix-up of the two. Only root may give a file away,
    // hence the condition.
    ASSERT_EQ(chown(file.c_str(), 1, 2), 0);
  }
  ASSERT_TRUE(persistConfigTo(file, cfg_).ok());
  EXPECT_EQ(ReadText(file), *EncodeConfigFile(cfg_));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 2u);
  }
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

TEST_F(PersistConfigTest, ALinkIsFollowedAndTheFileItNamesReplaced) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  {
    std::ofstream(dir_ / "real/c.json") << "old";
  }
  ASSERT_EQ(chmod((dir_ / "real/c.json").c_str(), 0644), 0);
  // A relative target is resolved from the link's own directory, not the working directory; link2
  // then adds an absolute hop, so both kinds are followed in one save.
  ASSERT_EQ(symlink("real/c.json", (dir_ / "link1").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "link1").c_str(), (dir_ / "link2").c_str()), 0);
  ASSERT_TRUE(persistConfigTo(dir_ / "link2", cfg_).ok());
  EXPECT_EQ(ReadText(dir_ / "real/c.json"), *EncodeConfigFile(cfg_));
  EXPECT_EQ(ModeOf(dir_ / "real/c.json"), 0644u);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat((dir_ / "link2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A dangling link creates the file it names.
  ASSERT_EQ(symlink("real/new.json", (dir_ / "dangling").c_str()), 0);
  ASSERT_TRUE(persistConfigTo(dir_ / "dangling", cfg_).ok());
  EXPECT_EQ(ModeOf(dir_ / "real/new.json"), 0600u);
  EXPECT_EQ(ListDir(dir_ / "real").size(), 2u);
}

// Three ways to fail before any byte is written: a missing parent, a directory in the file's
// place, and a link that points to itself. Each message must name the path the caller passed.
TEST_F(PersistConfigTest, FailuresNameThePathAndLeaveNothingBehind) {
  std::string missing_dir = dir_ / "nodir/c.json";
  EXPECT_EQ(persistConfigTo(missing_dir, cfg_).text(),
            "open " + missing_dir + ": no such file or directory");
  ASSERT_EQ(mkdir((dir_ / "isdir").c_str(), 0755), 0);
  EXPECT_EQ(persistConfigTo(dir_ / "isdir", cfg_).text(),
            "open " + (dir_ / "isdir") + ": is a directory");
  ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
  EXPECT_EQ(persistConfigTo(dir_ / "loop", cfg_).text(),
            "open " + (dir_ / "loop") + ": too many levels of symbolic links");
  EXPECT_EQ(ListDir(dir_.path()).size(), 2u);  // isdir, loop
}

// The old content must survive a write that breaks off partway. The encoded record is longer than
// 16 bytes, so the save is certain to hit the limit.
TEST_F(PersistConfigTest, AFailedWriteKeepsTheOldFileWhole) {
  std::string file = dir_ / "c.json";
  const std::string old(3000, 'o');
  {
    std::ofstream(file) << old;
  }
  // Writes beyond 16 bytes fail with EFBIG, as a full disk would fail them.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  // Exceeding the limit raises SIGXFSZ, which ends the process by default; when it is ignored, the
  // write returns EFBIG instead.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = persistConfigTo(file, cfg_);
  // Restored before the checks, since the limit applies to the whole process and would also hit
  // later writes to files.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err.text(), "write " + file + ": file too large");
  EXPECT_EQ(ReadText(file), old);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

TEST_F(PersistConfigTest, AnotherUsersFileKeepsItsOwnerWhenRewritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  // Lets the unprivileged child create and rename files here, so the directory's mode is not what
  // decides the outcome.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  std::string file = dir_ / "c.json";
  {
    std::ofstream(file) << "old";
  }
  ASSERT_EQ(chown(file.c_str(), 1, 1), 0);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  // Dropping root cannot be undone, so a child does it. The group goes first, because after setuid
  // the process may no longer change it. Exit status 2 means the drop failed, 1 that the save
  // failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An ordinary user who may write the file but cannot give it away.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(persistConfigTo(file, cfg_) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A file newly created by the child would belong to user 65534, which cannot hand it to user 1.
  // Owner 1 therefore shows that the existing file was written to, not replaced by another.
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(ReadText(file), *EncodeConfigFile(cfg_));
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

}  // namespace
}  // namespace vorn
