// Checking a configuration record: its values and its directories.
#include "config/validate.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::ListDir;
using testing::TempDir;
using testing::WriteText;

// Runs ValidateConfig, ValidateWritableDir and IsOnTmpfs against real directories below a
// temporary one. The fixture fixes the umask and the working directory before each test and puts
// both back afterwards, so the modes and relative paths the tests look at are predictable. One
// table pins complete error texts; the other tests look at the file system after a call, for
// directories made, modes kept and files left behind. Show only labels a failing table row.
std::string Show(const Config& c) {
  return "{" + c.api_key + "|" + c.api_url + "|" + c.pdf_dir + "|" +
         c.json_dir + "|" + c.quarantine_dir + "|" + c.state_dir + "}";
}

// --- ValidateConfig
// -----------------------------------------------------------

class ValidateConfigTest : public ::testing::Test {
 protected:
  // With umask 022 a directory requested with mode 0777 or 0755 ends up as 0755, the mode the
  // tests expect. Moving into dir_ means that a relative directory made by mistake would show up
  // there.
  void SetUp() override {
    old_umask_ = umask(022);
    char cwd[4096];
    old_cwd_ = getcwd(cwd, sizeof cwd);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // The umask goes back first, because a failing ASSERT_EQ returns from the function at once. The
  // fixture's members are destroyed after TearDown, so the process has left dir_ by then.
  void TearDown() override {
    umask(old_umask_);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  // None of these directories exists until a validation makes it. state_dir is left unset, which
  // the checks accept.
  Config Valid() const {
    return Config{"key", "https://10.0.0.5:8443", dir_ / "pdf", dir_ / "json",
                  dir_ / "quarantine"};
  }
  TempDir dir_;
  mode_t old_umask_ = 0;
  std::string old_cwd_;
};

// Expected texts hold every problem of a row, joined by "; ", so a missing, extra or reordered one
// fails the row. Comparisons use cleaned paths: d + "/x/../p" becomes d + "/p" and so clashes with
// a quarantine_dir of d + "/p".
TEST_F(ValidateConfigTest, ProblemsComeTogetherInCheckOrder) {
  const std::string d = dir_.path();
  // A regular file where a directory is needed. For d + "/file/sub" the failing mkdir is the one
  // for d + "/file", so that is the path the messages name.
  WriteText(dir_ / "file", "x");
  struct Case {
    // Filled by position in the order Show prints: key, address, PDF, JSON, quarantine, state.
    // Fields left out at the end keep their defaults.
    Config cfg;
    // Written without the common prefix, which the loop adds; empty means the record must be
    // accepted.
    std::string err;
  } cases[] = {
      {Valid(), ""},
      {{" ", "https://h", "", d + "/a", ""}, "api_key must not be empty"},
      {{"k", "https://h", "", "", ""}, "json_dir must not be empty"},
      {{"\t", "https://h", d + "/p", "\xE3\x80\x80", d + "/q"},
       "api_key must not be empty; json_dir must not be empty"},
      {{},
       "api_key must not be empty; api_url must not be empty; json_dir must "
       "not be empty"},
      {{"k", "ftp://h", "", d + "/a", ""},
       "api_url is invalid: scheme must be http or https"},
      {{"k", "http://h:1:2", "", d + "/a", ""},
       "api_url is invalid: parse \"http://h:1:2\": invalid port \":1:2\" "
       "after host"},
      // Without its scheme the address reads as something else; the other
      // problems are listed all the same.
      {{"", "10.0.0.5:8443", "", "", ""},
       "api_key must not be empty; api_url needs a scheme, e.g. "
       "https://10.0.0.5:8443; json_dir must not be empty"},
      // Cleaned paths compare byte for byte.
      {{"k", "https://h", d + "/data/in/", d + "/data/./in", ""},
       "pdf_dir and json_dir must be different directories"},
      {{"k", "https://h", "data/in", d + "/data/in", ""},
       "pdf_dir must be an absolute path"},
      {{"k", "https://h", d + "/same", d + "/same", d + "/same"},
       "pdf_dir and json_dir must be different directories; quarantine_dir "
       "must not be the same as pdf_dir or json_dir"},
      {{"k", "https://h", d + "/x/../p", d + "/j", d + "/p"},
       "quarantine_dir must not be the same as pdf_dir or json_dir"},
      {{"k", "https://h", "", d + "/j", d + "//j/"},
       "quarantine_dir must not be the same as pdf_dir or json_dir"},
      // The comparison with a blank json_dir uses ".".
      {{"k", "https://h", "", "", "."},
       "json_dir must not be empty; quarantine_dir must not be the same as "
       "pdf_dir or json_dir; quarantine_dir must be an absolute path"},
      {{"k", "https://h", " ", d + "/j", " "}, ""},
      // Directories that cannot be made.
      {{"k", "https://h", "", d + "/file", ""},
       "json_dir is not writable: directory could not be created/found: "
       "mkdir " +
           d + "/file: not a directory"},
      {{"k", "https://h", d + "/file/sub", d + "/file", d + "/file/q"},
       "pdf_dir is not writable: directory could not be created/found: mkdir " +
           d +
           "/file: not a directory; json_dir is not writable: directory "
           "could not be created/found: mkdir " +
           d +
           "/file: not a directory; "
           "quarantine_dir is not writable: directory could not be "
           "created/found: mkdir " +
           d + "/file: not a directory"},
      // state_dir: checked like the quarantine directory.
      {{"k", "https://h", "", d + "/j", "", d + "/state"}, ""},
      {{"k", "https://h", "", d + "/j", d + "/q", d + "/q"}, ""},
      {{"k", "https://h", "", d + "/j", "", " \t"}, ""},
      {{"k", "https://h", d + "/p", d + "/j", "", d + "/./p/"},
       "state_dir must not be the same as pdf_dir or json_dir"},
      {{"k", "https://h", d + "/p", d + "/j", d + "/j", d + "/j"},
       "quarantine_dir must not be the same as pdf_dir or json_dir; state_dir "
       "must not be the same as pdf_dir or json_dir"},
      {{"k", "https://h", "", d + "/j", d + "/file/q", d + "/file/s"},
       "quarantine_dir is not writable: directory could not be created/found: "
       "mkdir " +
           d +
           "/file: not a directory; state_dir is not writable: "
           "directory could not be created/found: mkdir " +
           d +
           "/file: not a "
           "directory"},
      // Every directory must be absolute; a relative one is neither made
      // nor tested (see RelativeDirectoriesAreNeverMade).
      {{"k", "https://h", "p", "~/j", "./q", "s"},
       "pdf_dir must be an absolute path; json_dir must be an absolute path; "
       "quarantine_dir must be an absolute path; state_dir must be an "
       "absolute path"},
      {{"k", "https://h", "", " " + d + "/j", "", ""},
       "json_dir must be an absolute path"},
      {{"k", "https://h", "", d + "/j ", "", ""}, ""},
      // The key goes into a header line: control characters but tab refused.
      {{"K\r\nX-Injected: yes", "https://h", "", d + "/j", ""},
       "api_key must not contain control characters"},
      {{"K\x7F", "https://h", "", d + "/j", ""},
       "api_key must not contain control characters"},
      {{"\x01", "https://h", "", d + "/j", ""},
       "api_key must not contain control characters"},
      {{"\n", "https://h", "", d + "/j", ""},
       "api_key must not be empty; api_key must not contain control "
       "characters"},
      {{"K\tX \xC3\xA9", "https://h", "", d + "/j", ""}, ""},
      // Checks 7 to 9 run even after earlier problems.
      {{"", "", d + "/file", "", ""},
       "api_key must not be empty; api_url must not be empty; json_dir must "
       "not be empty; pdf_dir is not writable: directory could not be "
       "created/found: mkdir " +
           d + "/file: not a directory"},
  };
  // The rows share one directory tree, so what an earlier row made, such as d + "/a", is still
  // there for later ones.
  for (const Case& c : cases) {
    Error err = ValidateConfig(c.cfg);
    EXPECT_EQ(err.text(),
              c.err.empty() ? "" : "invalid configuration: " + c.err)
        << "config: " << Show(c.cfg);
  }
}

TEST_F(ValidateConfigTest, CreatesDirectoriesAndLeavesNoTestFile) {
  Config cfg = Valid();
  // Two missing parents, so that the whole chain has to be made.
  cfg.json_dir = dir_ / "deep/er/json";
  // The blanks belong to the name and must survive into the directory made.
  cfg.pdf_dir = dir_ / " spaced ";
  ASSERT_TRUE(ValidateConfig(cfg).ok());
  for (const std::string& p : {dir_ / "deep", dir_ / "deep/er", cfg.json_dir,
                               cfg.pdf_dir, cfg.quarantine_dir}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so an unexpected one fails
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    // The two parents hold the next level down; only the configured directories must be empty,
    // which shows that the write test removed its file.
    if (p != dir_ / "deep" && p != dir_ / "deep/er") {
      EXPECT_TRUE(ListDir(p).empty()) << p;
    }
  }
  // Validating again changes nothing.
  ASSERT_TRUE(ValidateConfig(cfg).ok());
  EXPECT_TRUE(ListDir(cfg.json_dir).empty());
  // A rejected record still has its directories made.
  cfg.api_key = "";
  // A name not used before, so only the rejected call can have made it.
  cfg.quarantine_dir = dir_ / "made-anyway";
  EXPECT_EQ(ValidateConfig(cfg).text(),
            "invalid configuration: api_key must not be empty");
  struct stat st;
  EXPECT_EQ(stat(cfg.quarantine_dir.c_str(), &st), 0);
}

TEST_F(ValidateConfigTest, RelativeDirectoriesAreNeverMade) {
  // The working directory is dir_: nothing may appear in it.
  Config cfg{"k", "https://h", "pdfs", "jsons", "~/q", "var/state"};
  // Only the refusal matters here; the table pins the wording for relative paths.
  EXPECT_NE(ValidateConfig(cfg).text(), "");
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(ValidateConfigTest, StateDirIsCreatedAndMustAcceptNewFiles) {
  Config cfg = Valid();
  cfg.state_dir = dir_ / "var/lib/vorn";
  ASSERT_TRUE(ValidateConfig(cfg).ok());
  struct stat st;
  ASSERT_EQ(stat((dir_ / "var/lib/vorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(ListDir(dir_ / "var/lib/vorn").empty());
  if (geteuid() == 0) return;  // root writes into read-only directories
  // The directory exists but takes no new entries, so the failure must come from opening the test
  // file, not from mkdir.
  ASSERT_EQ(chmod((dir_ / "var/lib/vorn").c_str(), 0555), 0);
  // The text is kept first, so that the mode can be restored before any expectation runs.
  std::string err = ValidateConfig(cfg).text();
  chmod((dir_ / "var/lib/vorn").c_str(), 0755);
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows
  // "write-test-" in the file name is left open.
  EXPECT_EQ(
      err.rfind("invalid configuration: state_dir is not writable: open " +
                    cfg.state_dir + "/.vorn-connect-write-test-",
                0),
      0u)
      << err;
  EXPECT_NE(err.find(": permission denied"), std::string::npos) << err;
}

TEST_F(ValidateConfigTest, WritableDirAcceptsLinksAndTrailingSlashes) {
  // Mode 0700 differs from the 0755 of newly made directories, so a changed mode would be noticed
  // below.
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0700), 0);
  // The relative target is resolved from the link's own directory, so it means dir_ / "real".
  ASSERT_EQ(symlink("real", (dir_ / "link").c_str()), 0);
  EXPECT_TRUE(ValidateWritableDir(dir_ / "link").ok());
  EXPECT_TRUE(ValidateWritableDir(dir_ / "real/").ok());
  EXPECT_TRUE(ValidateWritableDir(dir_ / "real//").ok());
  EXPECT_TRUE(ListDir(dir_ / "real").empty());
  // An existing directory keeps its mode.
  struct stat st;
  ASSERT_EQ(stat((dir_ / "real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A dangling link is not a directory.
  ASSERT_EQ(symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  // mkdir does not follow a link in the last component: the name is taken, hence "file exists"
  // although nothing is behind it.
  EXPECT_EQ(ValidateWritableDir(dir_ / "dangling").text(),
            "directory could not be created/found: mkdir " +
                (dir_ / "dangling") + ": file exists");
  // The cause stays attached.
  Error err = ValidateWritableDir(dir_ / "dangling");
  // The cause is the inner error alone, without the "directory could not be created/found" wording
  // around it.
  EXPECT_EQ(err.cause().text(),
            "mkdir " + (dir_ / "dangling") + ": file exists");
}

TEST_F(ValidateConfigTest, TmpfsIsJudgedByTheNearestExistingAncestor) {
  // Whether the temporary directory is on tmpfs depends on the machine, so its own answer is the
  // yardstick for the paths below it.
  bool here = IsOnTmpfs(dir_.path());
  EXPECT_EQ(IsOnTmpfs(dir_ / "not/yet/made"), here);
  EXPECT_EQ(IsOnTmpfs(dir_ / "a/../b/./c/"), here);
  EXPECT_FALSE(IsOnTmpfs("/proc/self"));      // procfs
  EXPECT_TRUE(ListDir(dir_.path()).empty());  // nothing is made
}

// Four threads make 200 checks each, 800 in all, in one directory. If two checks used the same
// test file name at once, one could trip over the other's file or remove it.
TEST_F(ValidateConfigTest, ConcurrentChecksOfOneDirectoryNeverMeet) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference is sound because the threads are joined before failures and dir_ go
    // away.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!ValidateWritableDir(dir_.path()).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

}  // namespace
}  // namespace vorn
