// Reading, decoding and writing the configuration file.
#include "config/config_file.h"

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
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::ListDir;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The mask keeps setuid, setgid and sticky as well as the permission bits. A failed stat gives 0,
// so a missing file fails the comparison with 0600. stat follows links, so a link yields its
// target's mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// --- reading
// ------------------------------------------------------------------

std::string Show(const Config& c) {
  // One line per record makes a failed comparison readable. The three TLS members are left out, so
  // a difference in them does not show here.
  return "{" + c.api_key + "|" + c.api_url + "|" + c.pdf_dir + "|" +
         c.json_dir + "|" + c.quarantine_dir + "|" + c.state_dir + "}";
}

TEST(LoadConfigTest, ReadingRules) {
  struct Case {
    std::string text;
    Config want;
    std::string err;
  } cases[] = {
      {R"({"api_key":"k","api_url":"https://h:1","pdf_dir":"/p","json_dir":"/j","quarantine_dir":"/q"})",
       {"k", "https://h:1", "/p", "/j", "/q"},
       ""},
      // The address is normalised; nothing else is touched.
      {R"({"api_key":" k ","api_url":"  HTTPS://10.0.0.5:8443/base/path/?x=1#top  ","json_dir":" /j "})",
       {" k ", "https://10.0.0.5:8443", "", " /j ", ""},
       ""},
      {R"({"api_url":"http://user:pw@10.0.0.5/"})",
       {"", "http://10.0.0.5", "", "", ""},
       ""},
      {"\n\t {\"api_url\": \"http://[::1]:8080/x\"} \r\n",
       {"", "http://[::1]:8080", "", "", ""},
       ""},
      // Keys: exact first, else any ASCII letter case; unknown keys ignored.
      {R"({"API_URL":"http://a","Api_Key":"K","JSON_DIR":"/J","Pdf_Dir":"/P","QUARANTINE_dir":"/Q"})",
       {"K", "http://a", "/P", "/J", "/Q"},
       ""},
      {R"({"api_url":"http://a","debug":1e400,"x":{"y":[1,{"z":null}]},"api_url_x":"v"})",
       {"", "http://a", "", "", ""},
       ""},
      // Later members win, whatever their spelling.
      {R"({"api_key":"1","api_key":"2","api_url":"http://a"})",
       {"2", "http://a", "", "", ""},
       ""},
      {R"({"API_KEY":"x","api_key":"y","api_url":"http://a"})",
       {"y", "http://a", "", "", ""},
       ""},
      {R"({"api_key":"y","API_KEY":"x","api_url":"http://a"})",
       {"x", "http://a", "", "", ""},
       ""},
      // null leaves a field as it is.
      {R"({"api_key":"a","api_key":null,"pdf_dir":null,"api_url":"http://a"})",
       {"a", "http://a", "", "", ""},
       ""},
      // Escapes, surrogate pairs, and U+FFFD for what is not text.
      {"{\"api_url\":\"http://a\",\"json_dir\":\"/\\u00e9\\ud83d\\ude00\\ud800/"
       "\xFF\"}",
       {"", "http://a", "",
        "/\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD/\xEF\xBF\xBD", ""},
       ""},
      // A top-level null is an empty record, which then lacks an address.
      {"null", {}, "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","json_dir":"/j","pdf_dir":"/p","quarantine_dir":"/q"})",
       {"k", "", "/p", "/j", "/q"},
       "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","api_url":"","json_dir":"/j"})",
       {"k", "", "", "/j", ""},
       "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","api_url":" \t ","json_dir":"/j"})",
       {"k", " \t ", "", "/j", ""},
       "api_url is invalid: scheme must be http or https"},
      {R"({"api_url":"localhost:8080"})",
       {"", "localhost:8080", "", "", ""},
       "api_url is invalid: scheme must be http or https"},
      {R"({"api_url":"192.168.1.10:8080","api_key":"k"})",
       {"k", "192.168.1.10:8080", "", "", ""},
       "api_url is invalid: parse \"192.168.1.10:8080\": first path segment in "
       "URL cannot contain colon"},
      {R"({"api_url":"http://10.0.0.5:80:80"})",
       {"", "http://10.0.0.5:80:80", "", "", ""},
       "api_url is invalid: parse \"http://10.0.0.5:80:80\": invalid port "
       "\":80:80\" after host"},
      {R"({"api_url":"http:10.0.0.5"})",
       {"", "http:10.0.0.5", "", "", ""},
       "api_url is invalid: host is missing"},
      // Syntax errors leave the record empty.
      {"", {}, "unexpected end of JSON input"},
      {"  \n", {}, "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{\"api_key\":\"k\"}",
       {},
       "invalid character '\\xef' looking for beginning of value"},
      {R"({"api_key":"k","api_url":"http://a"} {})",
       {},
       "invalid character '{' after top-level value"},
      {R"({"api_key":"k","api_url":"http://a",})",
       {},
       "invalid character '}' looking for beginning of object key string"},
      {R"({"api_key":"k","debug":)" + std::string(10001, '[') +
           std::string(10001, ']') + "}",
       {},
       "exceeded max depth"},
      // Top-level values of another kind.
      {"[1]", {}, "json: cannot unmarshal array into the configuration object"},
      {"\"s\"",
       {},
       "json: cannot unmarshal string into the configuration object"},
      {"12", {}, "json: cannot unmarshal number into the configuration object"},
      {"true", {}, "json: cannot unmarshal bool into the configuration object"},
      // A member of the wrong type: reading goes on, the first is named, and
      // the address is left as stored.
      {R"({"api_key":42,"api_url":"HTTP://A/x","json_dir":"/j"})",
       {"", "HTTP://A/x", "", "/j", ""},
       "json: cannot unmarshal number into configuration field \"api_key\" of "
       "type string"},
      {R"({"Pdf_Dir":[],"api_key":true,"api_url":"http://a","quarantine_dir":"/q"})",
       {"", "http://a", "", "", "/q"},
       "json: cannot unmarshal array into configuration field \"Pdf_Dir\" of "
       "type string"},
      {R"({"api_key":{},"api_key":"x"})",
       {"x", "", "", "", ""},
       "json: cannot unmarshal object into configuration field \"api_key\" of "
       "type string"},
      // state_dir is read like the other members.
      {R"({"api_url":"http://a","json_dir":"/j","state_dir":" /var/lib/v "})",
       {"", "http://a", "", "/j", "", " /var/lib/v "},
       ""},
      {R"({"api_url":"http://a","STATE_DIR":"/s1","State_Dir":"/s2"})",
       {"", "http://a", "", "", "", "/s2"},
       ""},
      {R"({"state_dir":"/s","api_url":"http://a","state_dir":null})",
       {"", "http://a", "", "", "", "/s"},
       ""},
      {R"({"state_dir":false,"api_url":"HTTP://A/x","json_dir":"/j"})",
       {"", "HTTP://A/x", "", "/j", "", ""},
       "json: cannot unmarshal bool into configuration field \"state_dir\" of "
       "type string"},
      {R"({"api_url":"ftp://a","state_dir":"/s"})",
       {"", "ftp://a", "", "", "", "/s"},
       "api_url is invalid: scheme must be http or https"},
  };
  TempDir dir;
  std::string file = dir / "config.json";
  for (const Case& c : cases) {
    WriteText(file, c.text);
    // The stale values show that the record is reset before anything can fail: for the empty text
    // want is {}, so a leftover "stale" would be reported.
    Config got{"stale", "stale", "stale", "stale", "stale"};
    Error err = LoadConfigFrom(file, &got);
    // Shortens the failure message; the deep nesting case alone holds more than 20000 brackets.
    std::string shown = c.text.substr(0, 200);
    EXPECT_EQ(err.text(), c.err) << "file: " << shown;
    // Checked after failures too, since what the record holds after an error is part of the
    // contract of LoadConfigFrom.
    EXPECT_EQ(Show(got), Show(c.want)) << "file: " << shown;
  }
}

// Both failures return after the record is reset and before DecodeConfig runs.
TEST(LoadConfigTest, ReadFailuresGiveAnEmptyRecord) {
  TempDir dir;
  Config got{"stale", "stale", "", "", ""};
  EXPECT_EQ(LoadConfigFrom(dir / "missing.json", &got).text(),
            "open " + (dir / "missing.json") + ": no such file or directory");
  // Compares with the defaulted operator==, so the TLS members count here, unlike in Show.
  EXPECT_EQ(got, Config());
  // The first load emptied the record, so it needs a value again for the second load to clear.
  got.api_key = "stale";
  EXPECT_EQ(LoadConfigFrom(dir.path(), &got).text(),
            "read " + dir.path() + ": is a directory");
  EXPECT_EQ(got, Config());
}

// -1e400 does not fit a double. DecodeConfig turns range errors off, so the number reaches the
// check of the member's kind and is reported as a wrong type. Reading goes on after it, which is
// why json_dir is still stored.
TEST(DecodeConfigTest, NumbersOutOfRangeInMembersAreTypeErrors) {
  Config got;
  EXPECT_EQ(DecodeConfig(R"({"api_key":-1e400,"json_dir":"/j"})", &got).text(),
            "json: cannot unmarshal number into configuration field "
            "\"api_key\" of type string");
  // The parentheses around Config{...} keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(got, (Config{"", "", "", "/j", ""}));
}

// RunConfig refuses to rewrite a file when incomplete is set or unknown is not empty, so these two
// results decide whether a save could lose data. Empty and blank texts fail to decode but have
// nothing to lose. With "quarantine" and "api_key":7 both findings appear, because unknown keys
// are collected before the type error is returned.
TEST(LoadConfigTest, FindingsTellWhatTheRecordCannotCarry) {
  TempDir dir;
  struct Case {
    std::string text;
    bool incomplete;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"api_url":"http://h","json_dir":"/j"})", false, {}},
      // A bad address is no loss: every value was read.
      {R"({"api_url":"h","API_KEY":"k"})", false, {}},
      {"", false, {}},
      {" \n\t", false, {}},
      {"null", false, {}},
      {R"({"api_url":"http://h","state_dir":1})", true, {}},
      {R"({"api_url":"http://h",)", true, {}},
      {"[]", true, {}},
      // Each unknown key once, in file order, whatever its value; keys that
      // match a field in another letter case are known.
      {R"({"state-dir":"/s","Json_Dir":"/j","debug":{"x":1},"state-dir":null,)"
       R"("api_url":"http://h","":"e"})",
       false,
       {"state-dir", "debug", ""}},
      {R"({"quarantine":"/q","api_key":7})", true, {"quarantine"}},
  };
  for (const Case& c : cases) {
    WriteText(dir / "c.json", c.text);
    Config got;
    ConfigFileFindings found;
    // A leftover entry shows that LoadConfigFrom resets the findings as well as the record.
    found.unknown = {"stale"};
    // The findings are filled whether the load succeeds or not.
    (void)LoadConfigFrom(dir / "c.json", &got, &found);
    EXPECT_EQ(found.incomplete, c.incomplete) << c.text;
    EXPECT_EQ(found.unknown, c.unknown) << c.text;
  }
  // A missing file is a fresh start: its open error carries an errno that is neither 0 nor EISDIR,
  // so incomplete stays false and the dialogue may go on.
  ConfigFileFindings found;
  Config got;
  EXPECT_FALSE(LoadConfigFrom(dir / "missing.json", &got, &found).ok());
  EXPECT_FALSE(found.incomplete);
}

// ProbableConfigKey drops separators and one trailing directory word, then accepts a distance of
// at most a third of the stem's length, capped at 2. "quarantaine_dir" becomes "quarantaine", one
// edit from the stem "quarantine", which allows 2. "pdfs" is one edit from "pdf", which allows 1.
// "dir" is nothing but the trailing word, so it is not cut and stays too far from every field.
TEST(DecodeConfigTest, UnknownMembersNameTheFieldTheyProbablyMeant) {
  struct Case {
    std::string key, meant;
  } cases[] = {
      {"state-dir", "state_dir"},
      {"State.Dir", "state_dir"},
      {"statedir", "state_dir"},
      {"stat_dir", "state_dir"},
      {"state", "state_dir"},
      {"state_directory", "state_dir"},
      {"quarantine", "quarantine_dir"},
      {"quarantin", "quarantine_dir"},
      {"quarantine_folder", "quarantine_dir"},
      {"quarantaine_dir", "quarantine_dir"},
      {"jsondir", "json_dir"},
      {"json_path", "json_dir"},
      {"jsn_dir", "json_dir"},
      {"pdfs", "pdf_dir"},
      {"pdf-dir", "pdf_dir"},
      {"apikey", "api_key"},
      {"api_ky", "api_key"},
      {"key", "api_key"},
      {"API-URL", "api_url"},
      {"url", "api_url"},
      // Nothing close: no guess.
      {"debug", ""},
      {"dir", ""},
      {"", ""},
      {"base_address", ""},
      {"proxy", ""},
      {"timeout", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProbableConfigKey(c.key), c.meant) << c.key;
  }
  // Checks the wording with a suggestion here and without one below, where no field is close.
  EXPECT_EQ(DescribeUnknownMember("state-dir"),
            "unknown member \"state-dir\" (did you mean \"state_dir\"?)");
  // The key is quoted with escapes: a hostile key cannot draw on a terminal.
  EXPECT_EQ(DescribeUnknownMember("x\x1b[2J\n"),
            "unknown member \"x\\x1b[2J\\n\"");
}

// --- writing
// ------------------------------------------------------------------

TEST(ConfigFileTest, LayoutIsFixedToTheByte) {
  Result<std::string> text = EncodeConfigFile(
      Config{"k\"e\\y", "https://10.0.0.5:8443", "", "/home/pi/jsons",
             "<&>\n\x01\xE2\x80\xA8\xC3\xA9\xFF"});
  ASSERT_TRUE(text.ok());
  // Spelled out in full so that a change of key order, indentation or the missing final line feed
  // fails. The empty pdf_dir is present because it comes before kFirstOptionalField.
  EXPECT_EQ(*text,
            "{\n"
            "  \"api_key\": \"k\\\"e\\\\y\",\n"
            "  \"api_url\": \"https://10.0.0.5:8443\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/home/pi/jsons\",\n"
            "  \"quarantine_dir\": "
            "\"\\u003c\\u0026\\u003e\\n\\u0001\\u2028\xC3\xA9\\ufffd\"\n"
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
  cfg.state_dir = "/var/lib/\"vorn\"";
  // Cuts the two bytes "\n}" off the five-member text and appends the new member, which proves
  // that the first five lines do not change.
  EXPECT_EQ(*EncodeConfigFile(cfg),
            five.substr(0, five.size() - 2) +
                ",\n  \"state_dir\": \"/var/lib/\\\"vorn\\\"\"\n}");
  // Blanks are a name like any other and are kept.
  cfg.state_dir = " ";
  // EncodeConfigFile leaves out an optional member when its value is empty(), without trimming, so
  // one blank is enough to have it written.
  EXPECT_NE(EncodeConfigFile(cfg)->find("\"state_dir\": \" \""),
            std::string::npos);
}

TEST(ConfigFileTest, TlsMembersFollowInTheirOrderEachOnlyWhenSet) {
  Config cfg{"k", "https://h", "", "/j", ""};
  // client_key is set before ca_file, yet the file lists ca_file first: the order comes from
  // kFields, not from the assignments.
  cfg.client_key = "/etc/v/board.key";
  cfg.ca_file = "/etc/v/ca.pem";
  const std::string head =
      "{\n"
      "  \"api_key\": \"k\",\n"
      "  \"api_url\": \"https://h\",\n"
      "  \"pdf_dir\": \"\",\n"
      "  \"json_dir\": \"/j\",\n"
      "  \"quarantine_dir\": \"\",\n";
  // state_dir and client_cert are unset here, and skipping them leaves neither a gap nor a stray
  // comma.
  EXPECT_EQ(*EncodeConfigFile(cfg),
            head +
                "  \"ca_file\": \"/etc/v/ca.pem\",\n"
                "  \"client_key\": \"/etc/v/board.key\"\n"
                "}");
  cfg.state_dir = "/s";
  cfg.client_cert = "/etc/v/board.pem";
  std::string all = head +
                    "  \"state_dir\": \"/s\",\n"
                    "  \"ca_file\": \"/etc/v/ca.pem\",\n"
                    "  \"client_cert\": \"/etc/v/board.pem\",\n"
                    "  \"client_key\": \"/etc/v/board.key\"\n"
                    "}";
  EXPECT_EQ(*EncodeConfigFile(cfg), all);
  // Read back, in any order and letter case, to the same record.
  Config back;
  ASSERT_TRUE(DecodeConfig(all, &back).ok());
  EXPECT_EQ(back, cfg);
  std::vector<std::string> unknown;
  // DecodeConfig does not clear the record it is given. Without this line the null client_cert
  // below would leave "/etc/v/board.pem" in place and the check for "" would fail.
  back = Config();
  // FindField ignores letter case but not separators, so "client-cert" matches no field: its "/x"
  // is not stored and the key is reported as unknown.
  ASSERT_TRUE(DecodeConfig(R"({"Client_Key":"/k","CA_FILE":"/c",)"
                           R"("client_cert":null,"client-cert":"/x"})",
                           &back, &unknown)
                  .ok());
  EXPECT_EQ(back.client_key, "/k");
  EXPECT_EQ(back.ca_file, "/c");
  EXPECT_EQ(back.client_cert, "");
  EXPECT_EQ(unknown, std::vector<std::string>{"client-cert"});
  // With separators dropped, both keys equal the compacted field name, so the distance is 0.
  EXPECT_EQ(ProbableConfigKey("client-cert"), "client_cert");
  EXPECT_EQ(ProbableConfigKey("cafile"), "ca_file");
}

// Gives each test its own directory, a sample record and a known umask. The umask belongs to the
// whole process, so TearDown puts the old one back. Under 022 a file created 0666 would end up
// 0644, so the 0600 seen in the tests comes from the mode PersistConfigTo asks for.
class PersistConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
  // The address is already in normalised form; otherwise a reloaded record would not equal this
  // one.
  const Config cfg_{"key", "https://10.0.0.5:8443", "/p", "/j", ""};
};

// Saves, loads and saves again. The second save replaces an existing file and must produce the
// same bytes as the first.
TEST_F(PersistConfigTest, SavedFileReloadsToTheSameRecord) {
  std::string file = dir_ / "c.json";
  ASSERT_TRUE(PersistConfigTo(file, cfg_).ok());
  EXPECT_EQ(ModeOf(file), 0600u);
  std::string first = ReadText(file);
  EXPECT_EQ(first, *EncodeConfigFile(cfg_));
  Config back;
  ASSERT_TRUE(LoadConfigFrom(file, &back).ok());
  EXPECT_EQ(back, cfg_);
  ASSERT_TRUE(PersistConfigTo(file, back).ok());
  EXPECT_EQ(ReadText(file), first);
  // Texts that need escapes survive the round trip too.
  Config odd{" k\t\"\\ ", "http://[::1]:80", "/\xC3\xA9<&>",
             "/j\n",      "\xE2\x80\xA8",    "/s\t\xC3\xA9"};
  ASSERT_TRUE(PersistConfigTo(file, odd).ok());
  // The explicit port 80 of the address must survive, since NormalizeBaseUrl keeps the port even
  // where it is the scheme's default.
  ASSERT_TRUE(LoadConfigFrom(file, &back).ok());
  EXPECT_EQ(back, odd);
  // A temporary file left behind by any of the three saves would show up as a second name.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

// The old content is 5000 bytes, far longer than the new text, so a write that failed to drop the
// old tail would be noticed.
TEST_F(PersistConfigTest, ReplacesAllContentAndKeepsModeAndOwner) {
  std::string file = dir_ / "c.json";
  { std::ofstream(file) << std::string(5000, 'x'); }
  // 0640 differs from the 0600 of a new file, so the check below can tell a kept mode from a
  // default one.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // Changing a file's owner takes root, so ownership is set and checked in a root run and the rest
  // of the test runs for anyone.
  if (geteuid() == 0) {
    // Different numbers for user and group reveal a swap of the two.
    ASSERT_EQ(chown(file.c_str(), 1, 2), 0);
  }
  ASSERT_TRUE(PersistConfigTo(file, cfg_).ok());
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

// The chain is link2, link1, real/c.json, with an absolute target in link2 and a relative one in
// link1, so both ways of resolving a link are used.
TEST_F(PersistConfigTest, ALinkIsFollowedAndTheFileItNamesReplaced) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  { std::ofstream(dir_ / "real/c.json") << "old"; }
  ASSERT_EQ(chmod((dir_ / "real/c.json").c_str(), 0644), 0);
  // A relative target is resolved from the directory holding the link, not from the working
  // directory.
  ASSERT_EQ(symlink("real/c.json", (dir_ / "link1").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "link1").c_str(), (dir_ / "link2").c_str()), 0);
  ASSERT_TRUE(PersistConfigTo(dir_ / "link2", cfg_).ok());
  EXPECT_EQ(ReadText(dir_ / "real/c.json"), *EncodeConfigFile(cfg_));
  EXPECT_EQ(ModeOf(dir_ / "real/c.json"), 0644u);
  struct stat st;
  // lstat looks at the link itself. Renaming a new file onto the given path would have turned
  // link2 into a regular file and left the real one old.
  ASSERT_EQ(lstat((dir_ / "link2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A dangling link creates the file it names.
  ASSERT_EQ(symlink("real/new.json", (dir_ / "dangling").c_str()), 0);
  ASSERT_TRUE(PersistConfigTo(dir_ / "dangling", cfg_).ok());
  // The target did not exist, so it gets the mode of a new file, unlike c.json above, which kept
  // its 0644.
  EXPECT_EQ(ModeOf(dir_ / "real/new.json"), 0600u);
  // Expects c.json and new.json; a leftover temporary file next to them would make three.
  EXPECT_EQ(ListDir(dir_ / "real").size(), 2u);
}

// Three ways to fail on opening: a missing parent, a directory in the file's place and a link that
// leads to itself. The messages must carry the path the caller gave, not the name of a temporary
// file.
TEST_F(PersistConfigTest, FailuresNameThePathAndLeaveNothingBehind) {
  std::string missing_dir = dir_ / "nodir/c.json";
  EXPECT_EQ(PersistConfigTo(missing_dir, cfg_).text(),
            "open " + missing_dir + ": no such file or directory");
  ASSERT_EQ(mkdir((dir_ / "isdir").c_str(), 0755), 0);
  EXPECT_EQ(PersistConfigTo(dir_ / "isdir", cfg_).text(),
            "open " + (dir_ / "isdir") + ": is a directory");
  ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
  EXPECT_EQ(PersistConfigTo(dir_ / "loop", cfg_).text(),
            "open " + (dir_ / "loop") + ": too many levels of symbolic links");
  EXPECT_EQ(ListDir(dir_.path()).size(), 2u);  // isdir, loop
}

TEST_F(PersistConfigTest, AFailedWriteKeepsTheOldFileWhole) {
  std::string file = dir_ / "c.json";
  const std::string old(3000, 'o');
  { std::ofstream(file) << old; }
  // Writes beyond 16 bytes fail with EFBIG, as a full disk would fail them.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Lowers the soft limit alone. The hard limit stays, so a process without privileges can raise
  // the soft one again afterwards.
  small.rlim_cur = 16;
  // The default action of SIGXFSZ ends the process; with the signal ignored, write returns EFBIG
  // and the error can be examined.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = PersistConfigTo(file, cfg_);
  // Restored before the first check, because the limit holds for the whole process and would also
  // hit test output sent to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  // Names the configuration file although the failing write may concern a temporary one.
  EXPECT_EQ(err.text(), "write " + file + ": file too large");
  // All 3000 old bytes must still be there, which fails if the old file is truncated before the
  // new text is complete.
  EXPECT_EQ(ReadText(file), old);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

TEST_F(PersistConfigTest, AnotherUsersFileKeepsItsOwnerWhenRewritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  // Lets any user create and rename files here, so a replacement by rename would succeed for the
  // child and hand the file to user 65534. The owner check at the end would catch that.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  std::string file = dir_ / "c.json";
  { std::ofstream(file) << "old"; }
  ASSERT_EQ(chown(file.c_str(), 1, 1), 0);
  // The child is neither owner 1 nor in group 1 by its own gid, so its write access comes from the
  // bits for others.
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  // Dropping root cannot be undone, so it happens in a child and the parent keeps its rights for
  // the checks and the tests that follow.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The group is changed first, since after setuid the child would no longer be allowed to. Status
  // 2 means the drop failed, 1 that the save failed.
  if (pid == 0) {
    // An ordinary user who may write the file but cannot give it away.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // _exit skips destructors and exit handlers, so the child does not tear down its copies of the
    // fixture and the test framework.
    _exit(PersistConfigTo(file, cfg_).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The writer was user 65534, so owner 1 shows that the save did not leave a file of the writer's
  // own in its place.
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(ReadText(file), *EncodeConfigFile(cfg_));
  // The child must clean up after itself as well, including anything it tried before settling on a
  // way to write.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"c.json"});
}

}  // namespace
}  // namespace vorn
