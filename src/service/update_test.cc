/*
 * Tests the update code at two levels: plain functions over strings first, then verification and
 * installation on real files in a temporary directory. Most tests are tables whose rows carry the
 * exact error text expected, an empty text meaning success, so a change of wording fails them too.
 * One validly signed statement serves throughout, and most bad ones are small edits of it, which
 * shows which check catches which change.
 */
#include "service/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/globals.h"
#include "base/text.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The public half of tests/keys/test-ed25519.key.pem, and the statement
// `scripts/sign-release --version v1.2.3` made with it for a file named
// vorn-connect-amd64 holding "hello".
constexpr char kKey[] =
    "MCowBQYDK2VwAyEAO+1UrSZLwBkSCn5dJCi9pjpMLIVulaLipILXPE2zcqw=";
// The digest in kStatement is of exactly these five bytes, without a line feed, so even one
// appended byte must be refused.
const std::string kBuild = "hello";
// The part the signature covers, last line feed included. Editing it leaves the signature line as
// it was, so the two no longer match.
const std::string kStatement =
    "vorn-connect build statement 1\n"
    "file vorn-connect-amd64\n"
    "version v1.2.3\n"
    "sha256 "
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n";
// Keep this below kStatement: both are built at start-up in the order they are defined here. The
// signature is 88 base64 characters, two of them padding, which decode to 64 bytes.
const std::string kSigned = kStatement +
                            "signature "
                            "pkpI7/kDsw7PibmW2tZOX8CrlwCr0c0+YcZ6+l1j43Fx9ed/"
                            "d3Ga6GRy/sT2l8fktWuPauFGSAPY+"
                            "xwBVoPxDg==\n";

// kSigned with its first occurrence of from replaced by to.
std::string Edited(const std::string& from, const std::string& to) {
  std::string s = kSigned;
  size_t at = s.find(from);
  // Text that does not occur leaves a validly signed statement, so a row with a mistyped edit
  // fails instead of passing unnoticed.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(UpdateURLTest, SelectorAndArchitectureGoInUnchanged) {
  const std::string base = UpdatePackageURL();
  const std::string package =
      "/api/packages/quenta/generic/halvex-vorn-connect";
  // This has to stop the test: with a shorter base the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GT(base.size(), package.size());
  EXPECT_EQ(base.substr(base.size() - package.size()), package);
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  EXPECT_EQ(UpdateDownloadUrl("latest", "amd64"),
            base + "/latest/vorn-connect-amd64");
  EXPECT_EQ(UpdateDownloadUrl("v1.2.3", "arm"),
            base + "/v1.2.3/vorn-connect-arm");
  // curl's globbing characters never reach it unescaped.
  EXPECT_EQ(UpdateDownloadUrl("v[1-9]{a,b}", "amd64"),
            base + "/v%5B1-9%5D%7Ba,b%7D/vorn-connect-amd64");
}

TEST(BuildStatementTest, OnlyTheSignedStatementIsRead) {
  struct Case {
    std::string name, text, error;
  };
  // Rows that break the layout are refused for their form, while rows that keep it and change only
  // a signed value get as far as the signature check. Dropping the first four base64 characters
  // removes three bytes, hence 61 instead of 64.
  const Case cases[] = {
      {"signed", kSigned, ""},
      {"error page", "<html>404</html>\n",
       "not a signed build statement but an HTML page beginning "
       "\"<html>404</html>\\n\""},
      {"empty", "", "not a signed build statement but an empty file"},
      {"raw signature of old", std::string(4, '\x01'),
       "not a signed build statement but binary data beginning "
       "\"\\x01\\x01\\x01\\x01\""},
      {"no final newline", kSigned.substr(0, kSigned.size() - 1),
       "not a signed build statement"},
      {"crlf", Edited("statement 1\n", "statement 1\r\n"),
       "not a signed build statement"},
      {"other format", Edited("statement 1", "statement 2"),
       "not a signed build statement"},
      {"extra line", kSigned + "comment x\n", "not a signed build statement"},
      {"fields reordered",
       Edited("file vorn-connect-amd64\nversion v1.2.3",
              "version v1.2.3\nfile vorn-connect-amd64"),
       "not a signed build statement"},
      {"arch changed", Edited("amd64", "arm64"), "signature does not match"},
      {"version changed", Edited("v1.2.3", "v9.2.3"),
       "signature does not match"},
      {"hash changed", Edited("sha256 2c", "sha256 3c"),
       "signature does not match"},
      {"signature cut", Edited("Dg==", "D==="),
       "signature: base64: invalid "
       "character"},
      {"signature short", Edited("pkpI", ""), "signature is 61 bytes, not 64"},
  };
  for (const Case& c : cases) {
    Result<BuildStatement> st = ReadBuildStatement(kKey, c.text);
    // A statement of the wrong form is shown as the text it is.
    std::string error = st.ok() ? "" : st.error().text();
    // Short for a longer message: these rows are text of more than 60 bytes, so the first 60 are
    // quoted and dots follow. With the first two lines intact, 31 and 24 bytes long, the cut comes
    // after "versi" in the third.
    if (c.error == "not a signed build statement") {
      EXPECT_EQ(error, c.error + " but a text page beginning " +
                           QuoteString(c.text.substr(0, 60)) + "...")
          << c.name;
      continue;
    }
    EXPECT_EQ(error, c.error) << c.name;
    if (st.ok()) {
      EXPECT_EQ(st->file, "vorn-connect-amd64");
      EXPECT_EQ(st->version, "v1.2.3");
      EXPECT_EQ(st->sha256.size(), 64u);
    }
  }
  // Any other key refuses the same statement.
  EXPECT_EQ(ReadBuildStatement("MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+"
                               "vJyYLM8uxJaMwM1V8Sr0Zgw=",
                               kSigned)
                .error()
                .text(),
            "signature does not match");
  EXPECT_FALSE(ReadBuildStatement("", kSigned).ok());
}

TEST(BuildStatementTest, DescribeDownloadShowsWhatCameInstead) {
  struct Case {
    std::string name, data, description;
  };
  // 115 bytes long: the 60 that are quoted are the 15 of the tag and 45 of the filler.
  const std::string long_page = "<!DOCTYPE html>" + std::string(100, 'x');
  // Line ends and well-formed UTF-8 still count as text, but one NUL or stray byte makes the data
  // binary. The NUL row gives its length because the string would otherwise end at the NUL; the
  // program row splits its literal because the hex escape would swallow the E that follows.
  const Case cases[] = {
      {"empty", "", "an empty file"},
      {"plain 404", "404 page not found\n",
       "a text page beginning \"404 page not found\\n\""},
      {"html after blank lines", "\r\n  <p>Not Found</p>",
       "an HTML page beginning \"\\r\\n  <p>Not Found</p>\""},
      {"cut after 60 bytes", long_page,
       "an HTML page beginning \"" + long_page.substr(0, 60) + "\"..."},
      {"utf-8 text", "Nicht gefunden \xc3\xa4",
       "a text page beginning \"Nicht gefunden \xc3\xa4\""},
      {"control byte", std::string("ok\0ok", 5),
       "binary data beginning \"ok\\x00ok\""},
      {"bad utf-8", "ab\xff", "binary data beginning \"ab\\xff\""},
      {"program",
       "\x7f"
       "ELF\x02",
       "binary data beginning \"\\x7fELF\\x02\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeDownload(c.data), c.description) << c.name;
  }
}

TEST(BuildStatementTest, ArchitectureAndVersionDecide) {
  struct Case {
    std::string file, version, arch, selector, running, error;
  };
  const std::string amd = "vorn-connect-amd64";
  // Under "latest", 1.10.0 must beat 1.9.9, which a text comparison would get wrong, and v0.0.1 is
  // refused to a program at v0.0.7 but accepted when named. Names must match in full: arm is not
  // enough for arm64, nor 1.2.3 for v1.2.3.
  const Case cases[] = {
      {amd, "v1.2.3", "amd64", "latest", "v1.2.3", ""},
      {amd, "v1.2.4", "amd64", "latest", "v1.2.3", ""},
      {amd, "v1.10.0", "amd64", "latest", "v1.9.9", ""},
      {amd, "v0.0.1", "amd64", "latest", "v0.0.7",
       "signed version v0.0.1 is older than the running v0.0.7 (name it with "
       "--version to go back)"},
      {amd, "v1.2.3-rc.1", "amd64", "latest", "v1.2.3",
       "signed version v1.2.3-rc.1 is older than the running v1.2.3 (name it "
       "with --version to go back)"},
      {amd, "v0.0.1", "amd64", "v0.0.1", "v0.0.7", ""},
      {amd, "v9.9.9", "amd64", "v1.2.3", "v0.0.7",
       "signed for version v9.9.9, not the requested v1.2.3"},
      {amd, "v1.2.3", "amd64", "1.2.3", "v0.0.7",
       "signed for version v1.2.3, not the requested 1.2.3"},
      {"vorn-connect-arm64", "v9.9.9", "amd64", "latest", "v0.0.7",
       "signed for vorn-connect-arm64, not vorn-connect-amd64"},
      {"vorn-connect-arm", "v9.9.9", "arm64", "v9.9.9", "v0.0.7",
       "signed for vorn-connect-arm, not vorn-connect-arm64"},
      {amd, "9.9.9", "amd64", "latest", "v0.0.7",
       "signed version \"9.9.9\" is not of the form vX.Y.Z"},
      // A running version that cannot be ordered takes the latest.
      {amd, "v0.0.1", "amd64", "latest", "dev", ""},
  };
  for (const Case& c : cases) {
    BuildStatement st{c.file, c.version, std::string(64, 'a')};
    EXPECT_EQ(CheckBuildStatement(st, c.arch, c.selector, c.running).text(),
              c.error)
        << c.file << " " << c.version << " " << c.arch << " " << c.selector
        << " " << c.running;
  }
}

TEST(VersionTest, FormAndOrder) {
  const char* valid[] = {"v1",           "v1.2.3",         "v0.0.7",
                         "v10.0.0-rc.1", "v1.2.3+build.5", "v9.8.7-rc.1"};
  for (const char* v : valid) EXPECT_TRUE(IsReleaseVersion(v)) << v;
  const char* invalid[] = {"",       "v",       "1.2.3",   "v1..2",  "v1.2.",
                           "latest", "v1.2.3-", "v1/../x", "V1.2.3", "v1.2.3 "};
  for (const char* v : invalid) EXPECT_FALSE(IsReleaseVersion(v)) << v;

  struct Case {
    const char *a, *b;
    int want;
  };
  // Missing parts count as 0, so v1.2 equals v1.2.0, and leading zeros do not matter. The last row
  // has a number too large for a signed 64-bit integer, which must still order above 9.
  const Case cases[] = {
      {"v1.2.3", "v1.2.3", 0},       {"v1.2.3", "v1.2.4", -1},
      {"v1.10.0", "v1.9.0", 1},      {"v2", "v1.99.99", 1},
      {"v1.2", "v1.2.0", 0},         {"v01.2.3", "v1.2.3", 0},
      {"v1.2.3-rc.1", "v1.2.3", -1}, {"v1.2.3-rc.2", "v1.2.3-rc.1", 1},
      {"v1.2.3+a", "v1.2.3+b", 0},   {"v100000000000000000000", "v9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign. Comparing with exactly -1, 0 or 1 is stricter than
    // the sign alone that the header promises.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

class UpdateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("vorn-update-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "build").string();
    sig_ = (dir_ / "build.sig").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& path, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data can be read back as
    // soon as Write returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << data;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string file_, sig_;
};

TEST_F(UpdateFilesTest, VerifyChecksStatementThenBytes) {
  struct Case {
    std::string name, data, sig, arch, error;
  };
  // The selector and running version passed below suit the signed statement, so each failing row
  // fails for its own reason alone. The 5000-byte page is stopped by the 4096-byte limit and is
  // named by its path instead of described.
  const Case cases[] = {
      {"signed", kBuild, kSigned, "amd64", ""},
      {"other bytes", "hellO", kSigned, "amd64",
       "SHA-256 of the file is not the signed one"},
      {"appended", kBuild + "\n", kSigned, "amd64",
       "SHA-256 of the file is not the signed one"},
      {"empty", "", kSigned, "amd64",
       "SHA-256 of the file is not the signed one"},
      {"other board", kBuild, kSigned, "arm64",
       "signed for vorn-connect-amd64, not vorn-connect-arm64"},
      {"error page", kBuild, "<html>404</html>\n", "amd64",
       "not a signed build statement but an HTML page beginning "
       "\"<html>404</html>\\n\""},
      {"huge error page", kBuild, std::string(5000, 'x'), "amd64",
       sig_ + ": larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    Write(file_, c.data);
    Write(sig_, c.sig);
    EXPECT_EQ(
        VerifyDownload(kKey, file_, sig_, "v1.2.3", c.arch, "v0.0.7").text(),
        c.error)
        << c.name;
  }
  // Each file is missing in turn, and the error must name the right one. v1.2.3 is newer than v0,
  // so under "latest" the statement itself gives no reason to refuse.
  fs::remove(sig_);
  EXPECT_EQ(VerifyDownload(kKey, file_, sig_, "latest", "amd64", "v0").text(),
            "open " + sig_ + ": no such file or directory");
  Write(sig_, kSigned);
  fs::remove(file_);
  EXPECT_EQ(VerifyDownload(kKey, file_, sig_, "latest", "amd64", "v0").text(),
            "open " + file_ + ": no such file or directory");
}

TEST_F(UpdateFilesTest, InstallReplacesTheProgramOrLeavesItAlone) {
  const std::string dest = (dir_ / "program").string();
  Write(dest, "old");
  Write(file_, "new");
  // Starting without execute bits proves that the 0755 below comes from the installation.
  fs::permissions(file_, fs::perms(0600));
  ASSERT_TRUE(InstallDownload(file_, dest).ok());
  EXPECT_EQ(Read(dest), "new");
  EXPECT_EQ(static_cast<int>(fs::status(dest).permissions()), 0755);
  EXPECT_FALSE(fs::exists(file_));

  // A rename that cannot happen: the temporary file goes, the program stays.
  Write(file_, "newer");
  const std::string blocked = (dir_ / "blocked").string();
  // A directory cannot be replaced by a regular file, so the rename is the step that fails.
  fs::create_directories(fs::path(blocked) / "full");
  EXPECT_EQ(InstallDownload(file_, blocked).text(),
            "rename " + file_ + " " + blocked + ": is a directory");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(Read(dest), "new");

  // The failed attempt above removed file_, so this call has no source to open.
  EXPECT_EQ(InstallDownload(file_, dest).text(),
            "open " + file_ + ": no such file or directory");
  EXPECT_EQ(Read(dest), "new");
}

}  // namespace
}  // namespace vorn
