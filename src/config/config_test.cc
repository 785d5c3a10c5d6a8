// The configuration dialogue's pieces and the saving of the file.
#include "config/config.h"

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

#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::ListDir;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Feeds input to stdin_reader through a pipe and captures standard output.
class DialogueTest : public ::testing::Test {
 protected:
  void Feed(const std::string& input) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    close(fds[1]);
    if (fd_ >= 0) close(fd_);
    fd_ = fds[0];
    stdin_reader.Reset(fd_);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    stdin_reader.Reset(STDIN_FILENO);
  }
  int fd_ = -1;
};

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
      {"  spaced  value \r\n", "cur", false, false,
       "P [cur]: ", "spaced  value"},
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

TEST_F(DialogueTest, FivePromptsTakeOneLineEachInOrder) {
  Feed("HTTPS://h/x\r\nkey\n/j\n-\n");  // the last prompt meets end of input
  Config current{"old-key", "https://old", "/old-pdf", "/old-json", "/old-q"};
  ::testing::internal::CaptureStdout();
  Config got = PromptConfigFields(current);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (Config{"key", "HTTPS://h/x", "", "/j", "/old-q"}));
  EXPECT_EQ(out,
            "Halvex WebAPI URL [https://old]: "
            "API Key [********]: "
            "Path to JSON directory (e.g. /home/pi/jsons) [/old-json]: "
            "Path to PDF directory (optional, e.g. /home/pi/pdfs) [/old-pdf] "
            "(- to clear): "
            "Path to quarantine directory (optional, e.g. /home/pi/quarantine) "
            "[/old-q] (- to clear): ");
  EXPECT_EQ(out.find("old-key"), std::string::npos);
  // Later prompts keep getting empty answers.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(PromptConfigFields(got), got);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(DialogueTest, StateDirHasNoPromptAndIsCarriedThrough) {
  Feed("\n\n\n\n\n");
  Config current{"k", "https://h", "", "/j", "", "/var/lib/vorn"};
  ::testing::internal::CaptureStdout();
  Config got = PromptConfigFields(current);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, current);
  EXPECT_EQ(out.find("vorn"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorn
