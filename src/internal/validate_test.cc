// Loading the configuration file and checking a record.
#include "internal/validate.h"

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

// Joins the six fields in declaration order, so a failed comparison prints both records in one
// readable line and shows which field differs.
std::string Show(const Config& c) {
  return "{" + c.ApiKey + "|" + c.ApiUrl + "|" + c.PdfDir + "|" + c.JsonDir +
         "|" + c.QuarantineDir + "|" + c.StateDir + "}";
}

// Each row is a whole file: its text, the record expected after loading and the error text, empty
// for success. The rows also fix what the record holds after a failure: empty after a syntax
// error, filled as far as possible after a member of the wrong type, and with the address as
// stored when it cannot be normalised.
TEST(LoadConfigTest, ReadingRules) {
  struct Case {
    std::string text;
    // Rows list key, address, PDF, JSON, quarantine and state directory in that order. Trailing
    // values left out become empty strings, which is why most rows name five or none.
    Config want;
    std::string err;
  } cases[] = {
      {R"({"api_key":"k","api_url":"https://h:1","pdf_dir":"/p","json_dir":"/j","quarantine_dir":"/q"})",
       {"k", "https://h:1", "/p", "/j", "/q"}, ""},
      // The address is normalised; nothing else is touched.
      {R"({"api_key":" k ","api_url":"  HTTPS://10.0.0.5:8443/base/path/?x=1#top  ","json_dir":" /j "})",
       {" k ", "https://10.0.0.5:8443", "", " /j ", ""}, ""},
      {R"({"api_url":"http://user:pw@10.0.0.5/"})", {"", "http://10.0.0.5", "", "", ""}, ""},
      {"\n\t {\"api_url\": \"http://[::1]:8080/x\"} \r\n", {"", "http://[::1]:8080", "", "", ""}, ""},
      // Keys: exact first, else any ASCII letter case; unknown keys ignored.
      {R"({"API_URL":"http://a","Api_Key":"K","JSON_DIR":"/J","Pdf_Dir":"/P","QUARANTINE_dir":"/Q"})",
       {"K", "http://a", "/P", "/J", "/Q"}, ""},
      {R"({"api_url":"http://a","debug":1e400,"x":{"y":[1,{"z":null}]},"api_url_x":"v"})",
       {"", "http://a", "", "", ""}, ""},
      // Later members win, whatever their spelling.
      {R"({"api_key":"1","api_key":"2","api_url":"http://a"})", {"2", "http://a", "", "", ""}, ""},
      {R"({"API_KEY":"x","api_key":"y","api_url":"http://a"})", {"y", "http://a", "", "", ""}, ""},
      {R"({"api_key":"y","API_KEY":"x","api_url":"http://a"})", {"x", "http://a", "", "", ""}, ""},
      // null leaves a field as it is.
      {R"({"api_key":"a","api_key":null,"pdf_dir":null,"api_url":"http://a"})",
       {"a", "http://a", "", "", ""}, ""},
      // Escapes, surrogate pairs, and U+FFFD for what is not text.
      {"{\"api_url\":\"http://a\",\"json_dir\":\"/\\u00e9\\ud83d\\ude00\\ud800/\xFF\"}",
       {"", "http://a", "", "/\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD/\xEF\xBF\xBD", ""}, ""},
      // A top-level null is an empty record, which then lacks an address.
      {"null", {}, "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","json_dir":"/j","pdf_dir":"/p","quarantine_dir":"/q"})",
       {"k", "", "/p", "/j", "/q"}, "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","api_url":"","json_dir":"/j"})",
       {"k", "", "", "/j", ""}, "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","api_url":" \t ","json_dir":"/j"})",
       {"k", " \t ", "", "/j", ""}, "api_url is invalid: scheme must be http or https"},
      {R"({"api_url":"localhost:8080"})", {"", "localhost:8080", "", "", ""},
       "api_url is invalid: scheme must be http or https"},
      {R"({"api_url":"192.168.1.10:8080","api_key":"k"})", {"k", "192.168.1.10:8080", "", "", ""},
       "api_url is invalid: parse \"192.168.1.10:8080\": first path segment in URL cannot contain colon"},
      {R"({"api_url":"http://10.0.0.5:80:80"})", {"", "http://10.0.0.5:80:80", "", "", ""},
       "api_url is invalid: parse \"http://10.0.0.5:80:80\": invalid port \":80:80\" after host"},
      {R"({"api_url":"http:10.0.0.5"})", {"", "http:10.0.0.5", "", "", ""},
       "api_url is invalid: host is missing"},
      // Syntax errors leave the record empty.
      {"", {}, "unexpected end of JSON input"},
      {"  \n", {}, "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{\"api_key\":\"k\"}", {},
       "invalid character '\\xef' looking for beginning of value"},
      {R"({"api_key":"k","api_url":"http://a"} {})", {},
       "invalid character '{' after top-level value"},
      {R"({"api_key":"k","api_url":"http://a",})", {},
       "invalid character '}' looking for beginning of object key string"},
      {R"({"api_key":"k","debug":)" + std::string(10001, '[') + std::string(10001, ']') + "}",
       {}, "exceeded max depth"},
      // Top-level values of another kind.
      {"[1]", {}, "json: cannot unmarshal array into the configuration object"},
      {"\"s\"", {}, "json: cannot unmarshal string into the configuration object"},
      {"12", {}, "json: cannot unmarshal number into the configuration object"},
      {"true", {}, "json: cannot unmarshal bool into the configuration object"},
      // A member of the wrong type: reading goes on, the first is named, and
      // the address is left as stored.
      {R"({"api_key":42,"api_url":"HTTP://A/x","json_dir":"/j"})",
       {"", "HTTP://A/x", "", "/j", ""},
       "json: cannot unmarshal number into configuration field \"api_key\" of type string"},
      {R"({"Pdf_Dir":[],"api_key":true,"api_url":"http://a","quarantine_dir":"/q"})",
       {"", "http://a", "", "", "/q"},
       "json: cannot unmarshal array into configuration field \"Pdf_Dir\" of type string"},
      {R"({"api_key":{},"api_key":"x"})", {"x", "", "", "", ""},
       "json: cannot unmarshal object into configuration field \"api_key\" of type string"},
      // state_dir is read like the other members.
      {R"({"api_url":"http://a","json_dir":"/j","state_dir":" /var/lib/v "})",
       {"", "http://a", "", "/j", "", " /var/lib/v "}, ""},
      {R"({"api_url":"http://a","STATE_DIR":"/s1","State_Dir":"/s2"})",
       {"", "http://a", "", "", "", "/s2"}, ""},
      {R"({"state_dir":"/s","api_url":"http://a","state_dir":null})",
       {"", "http://a", "", "", "", "/s"}, ""},
      {R"({"state_dir":false,"api_url":"HTTP://A/x","json_dir":"/j"})",
       {"", "HTTP://A/x", "", "/j", "", ""},
       "json: cannot unmarshal bool into configuration field \"state_dir\" of type string"},
      {R"({"api_url":"ftp://a","state_dir":"/s"})", {"", "ftp://a", "", "", "", "/s"},
       "api_url is invalid: scheme must be http or https"},
  };
  TempDir dir;
  std::string file = dir / "config.json";
  for (const Case& c : cases) {
    // The same path is rewritten for each row, so no row can depend on the text of the one before.
    WriteText(file, c.text);
    // The record starts with old values in its first five fields. A row that expects empty fields
    // therefore proves that loading replaces the record instead of merging into it.
    Config got{"stale", "stale", "stale", "stale", "stale"};
    Error err = LoadConfigFrom(file, &got);
    // The nesting row holds 20,002 brackets; cutting the text at 200 characters keeps a failure
    // message readable.
    std::string shown = c.text.substr(0, 200);
    EXPECT_EQ(err.text(), c.err) << "file: " << shown;
    EXPECT_EQ(Show(got), Show(c.want)) << "file: " << shown;
  }
}

// Covers failures before any JSON is seen. In both cases the caller must get an empty record, so
// that values from an earlier load cannot pass for the current configuration.
TEST(LoadConfigTest, ReadFailuresGiveAnEmptyRecord) {
  TempDir dir;
  Config got{"stale", "stale", "", "", ""};
  EXPECT_EQ(LoadConfigFrom(dir / "missing.json", &got).text(),
            "open " + (dir / "missing.json") + ": no such file or directory");
  EXPECT_EQ(got, Config());
  // Filled again because the check above left the record empty; without this the second comparison
  // would pass even if nothing were cleared.
  got.ApiKey = "stale";
  // A directory can be opened for reading and fails only at the first read, so the expected text
  // begins with "read" where the missing file gave "open".
  EXPECT_EQ(LoadConfigFrom(dir.path(), &got).text(),
            "read " + dir.path() + ": is a directory");
  EXPECT_EQ(got, Config());
}

// The number -1e400 is too large for a double, yet the expected complaint is about its type, not
// its range. The json_dir member after it must still be read. In the table above, 1e400 under an
// unknown key is no error at all.
TEST(DecodeConfigTest, NumbersOutOfRangeInMembersAreTypeErrors) {
  Config got;
  EXPECT_EQ(DecodeConfig(R"({"api_key":-1e400,"json_dir":"/j"})", &got).text(),
            "json: cannot unmarshal number into configuration field \"api_key\" of type string");
  EXPECT_EQ(got, (Config{"", "", "", "/j", ""}));
}

// --- ValidateConfig -----------------------------------------------------------

class ValidateConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the mask so the mode checks do not depend on the caller's environment: a directory
    // requested with 0777 ends up as 0777 & ~022 = 0755. The old mask is kept for TearDown.
    old_umask_ = umask(022);
    char cwd[4096];
    old_cwd_ = getcwd(cwd, sizeof cwd);
    // Some tests use relative paths such as "data/in", "state" and "var/lib/vorn". Working inside
    // the temporary directory keeps what they create out of the directory the tests were started
    // from.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Mask and working directory belong to the whole process, so both go back for the tests that
  // follow. The mask comes first because a failing ASSERT_EQ returns from the function at once.
  // Leaving the directory here also happens before dir_ is destroyed.
  void TearDown() override {
    umask(old_umask_);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  // A record meant to pass, with StateDir left empty. Its directories are only named here, not
  // created, so a test that finds them later knows the validation made them.
  Config Valid() const {
    return Config{"key", "https://10.0.0.5:8443", dir_ / "pdf", dir_ / "json",
                  dir_ / "quarantine"};
  }
  TempDir dir_;
  mode_t old_umask_ = 0;
  std::string old_cwd_;
};

// Expects every problem of a record in one message, joined by "; " in a fixed order, instead of
// only the first. The rows share one temporary directory, so a directory made for an earlier row
// still exists for the later ones.
TEST_F(ValidateConfigTest, ProblemsComeTogetherInCheckOrder) {
  const std::string d = dir_.path();
  // A regular file standing where a directory is wanted. Rows that use it or a path below it
  // expect mkdir to fail on this file itself: for "/file/sub" the message names "/file", the
  // component that blocks the way.
  WriteText(dir_ / "file", "x");
  // Two rows are easy to misread. The bytes E3 80 80 are the UTF-8 form of the ideographic space,
  // so that json_dir counts as blank. The pair "data/in" and d + "/data/in" is the same place from
  // this working directory, yet no error is expected, because paths are compared as text after
  // cleaning and a relative path is not made absolute.
  struct Case {
    Config cfg;
    std::string err;
  } cases[] = {
      {Valid(), ""},
      {{" ", "https://h", "", d + "/a", ""}, "api_key must not be empty"},
      {{"k", "https://h", "", "", ""}, "json_dir must not be empty"},
      {{"\t", "https://h", d + "/p", "\xE3\x80\x80", d + "/q"},
       "api_key must not be empty; json_dir must not be empty"},
      {{}, "api_key must not be empty; api_url must not be empty; json_dir must not be empty"},
      {{"k", "ftp://h", "", d + "/a", ""}, "api_url is invalid: scheme must be http or https"},
      {{"k", "http://h:1:2", "", d + "/a", ""},
       "api_url is invalid: parse \"http://h:1:2\": invalid port \":1:2\" after host"},
      // Cleaned paths compare byte for byte.
      {{"k", "https://h", d + "/data/in/", d + "/data/./in", ""},
       "pdf_dir and json_dir must be different directories"},
      {{"k", "https://h", "data/in", d + "/data/in", ""}, ""},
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
       "pdf_dir or json_dir"},
      {{"k", "https://h", " ", d + "/j", " "}, ""},
      // Directories that cannot be made.
      {{"k", "https://h", "", d + "/file", ""},
       "json_dir is not writable: directory could not be created/found: mkdir " +
           d + "/file: not a directory"},
      {{"k", "https://h", d + "/file/sub", d + "/file", d + "/file/q"},
       "pdf_dir is not writable: directory could not be created/found: mkdir " +
           d + "/file: not a directory; json_dir is not writable: directory "
           "could not be created/found: mkdir " + d + "/file: not a directory; "
           "quarantine_dir is not writable: directory could not be "
           "created/found: mkdir " + d + "/file: not a directory"},
      // state_dir: checked like the quarantine directory, relative or not.
      {{"k", "https://h", "", d + "/j", "", "state"}, ""},
      {{"k", "https://h", "", d + "/j", d + "/q", d + "/q"}, ""},
      {{"k", "https://h", "", d + "/j", "", " \t"}, ""},
      {{"k", "https://h", d + "/p", d + "/j", "", d + "/./p/"},
       "state_dir must not be the same as pdf_dir or json_dir"},
      {{"k", "https://h", d + "/p", d + "/j", d + "/j", d + "/j"},
       "quarantine_dir must not be the same as pdf_dir or json_dir; state_dir "
       "must not be the same as pdf_dir or json_dir"},
      {{"k", "https://h", "", d + "/j", d + "/file/q", d + "/file/s"},
       "quarantine_dir is not writable: directory could not be created/found: "
       "mkdir " + d + "/file: not a directory; state_dir is not writable: "
       "directory could not be created/found: mkdir " + d + "/file: not a "
       "directory"},
      // Checks 7 to 9 run even after earlier problems.
      {{"", "", d + "/file", "", ""},
       "api_key must not be empty; api_url must not be empty; json_dir must "
       "not be empty; pdf_dir is not writable: directory could not be "
       "created/found: mkdir " + d + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    Error err = ValidateConfig(c.cfg);
    // The prefix is added only to rows that expect a problem. For example "json_dir must not be
    // empty" is compared as "invalid configuration: json_dir must not be empty", while a valid
    // record must give empty text.
    EXPECT_EQ(err.text(), c.err.empty() ? "" : "invalid configuration: " + c.err)
        << "config: " << Show(c.cfg);
  }
}

TEST_F(ValidateConfigTest, CreatesDirectoriesAndLeavesNoTestFile) {
  Config cfg = Valid();
  // Three levels are missing here, so the parents have to be created as well.
  cfg.JsonDir = dir_ / "deep/er/json";
  // The spaces belong to the name: the directory must appear exactly so, although a value of
  // nothing but spaces counts as unset.
  cfg.PdfDir = dir_ / " spaced ";
  // Stops the test on failure, since the checks below need the directories to exist.
  ASSERT_TRUE(ValidateConfig(cfg).ok());
  for (const std::string& p :
       {dir_ / "deep", dir_ / "deep/er", cfg.JsonDir, cfg.PdfDir, cfg.QuarantineDir}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    // The mask 07777 removes the file type and keeps the permission and special bits, so a stray
    // setgid or sticky bit would fail too. The parents must have the same mode as the last level.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    // These two hold the next level of the path and so cannot be empty. In the others an empty
    // listing shows that the file made to test writing was removed again.
    if (p != dir_ / "deep" && p != dir_ / "deep/er") {
      EXPECT_TRUE(ListDir(p).empty()) << p;
    }
  }
  // Validating again changes nothing.
  ASSERT_TRUE(ValidateConfig(cfg).ok());
  EXPECT_TRUE(ListDir(cfg.JsonDir).empty());
  // A rejected record still has its directories made.
  cfg.ApiKey = "";
  // A path no earlier call has seen, so finding it below proves that the rejected call created it.
  // The empty key must not end the validation before the directories are handled.
  cfg.QuarantineDir = dir_ / "made-anyway";
  EXPECT_EQ(ValidateConfig(cfg).text(), "invalid configuration: api_key must not be empty");
  struct stat st;
  EXPECT_EQ(stat(cfg.QuarantineDir.c_str(), &st), 0);
}

TEST_F(ValidateConfigTest, StateDirIsCreatedAndMustAcceptNewFiles) {
  Config cfg = Valid();
  cfg.StateDir = "var/lib/vorn";  // relative to the working directory
  ASSERT_TRUE(ValidateConfig(cfg).ok());
  struct stat st;
  // Looks the directory up by its absolute path, which shows that the relative value was taken
  // from the working directory.
  ASSERT_EQ(stat((dir_ / "var/lib/vorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(ListDir(dir_ / "var/lib/vorn").empty());
  if (geteuid() == 0) return;  // root writes into read-only directories
  // Mode 0555 leaves the directory readable and searchable but refuses new files. It already
  // exists, so creating it cannot be what fails; only the attempt to make a file in it can.
  ASSERT_EQ(chmod((dir_ / "var/lib/vorn").c_str(), 0555), 0);
  // The text is taken first and the mode restored before anything is compared, so the directory is
  // writable again whatever the comparisons say.
  std::string err = ValidateConfig(cfg).text();
  chmod((dir_ / "var/lib/vorn").c_str(), 0755);
  // Only the beginning is compared, because the file name goes on after "write-test-" with a part
  // this test does not fix. The reason at the end of the message is looked for separately.
  EXPECT_EQ(err.rfind("invalid configuration: state_dir is not writable: open "
                      "var/lib/vorn/.vorn-connect-write-test-", 0),
            0u)
      << err;
  EXPECT_NE(err.find(": permission denied"), std::string::npos) << err;
}

TEST_F(ValidateConfigTest, WritableDirAcceptsLinksAndTrailingSlashes) {
  // Mode 0700 is unaffected by the mask 022 and differs from the 0755 of a newly made directory,
  // so the check further down would notice if the mode were reset.
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0700), 0);
  // A relative link target is resolved from the directory holding the link, so "real" means the
  // directory just made.
  ASSERT_EQ(symlink("real", (dir_ / "link").c_str()), 0);
  EXPECT_TRUE(validateWritableDir(dir_ / "link").ok());
  EXPECT_TRUE(validateWritableDir(dir_ / "real/").ok());
  EXPECT_TRUE(validateWritableDir(dir_ / "real//").ok());
  EXPECT_TRUE(ListDir(dir_ / "real").empty());
  // An existing directory keeps its mode.
  struct stat st;
  ASSERT_EQ(stat((dir_ / "real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A dangling link is not a directory.
  ASSERT_EQ(symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  // The link's own name is taken, so mkdir reports "file exists" even though nothing stands at the
  // target. The test expects this to be an error, not a sign that the directory is there.
  EXPECT_EQ(validateWritableDir(dir_ / "dangling").text(),
            "directory could not be created/found: mkdir " + (dir_ / "dangling") +
                ": file exists");
  // The cause stays attached.
  Error err = validateWritableDir(dir_ / "dangling");
  // The cause must be the bare mkdir error, without the "directory could not be created/found: "
  // that the full text puts in front.
  EXPECT_EQ(err.cause().text(), "mkdir " + (dir_ / "dangling") + ": file exists");
}

// Four threads check one directory 200 times each, 800 checks in all. If the checks shared one
// file name, a thread could collide with another's file or remove it, and a writable directory
// would be reported as a failure.
TEST_F(ValidateConfigTest, ConcurrentChecksOfOneDirectoryNeverMeet) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // An Error converts to true when it holds a failure, so this counts failed checks. The
        // counter is atomic because all four threads add to it.
        if (validateWritableDir(dir_.path())) ++failures;
      }
    });
  }
  // The threads use the counter and the fixture by reference, so they must end before the count is
  // read and the directory is listed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A file left behind by any of the checks would show up here, even if every check reported
  // success.
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

}  // namespace
}  // namespace vorn
