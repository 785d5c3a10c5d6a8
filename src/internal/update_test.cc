/*
 * Checks how the download address is put together and which combinations of build, signature and
 * key pass verification. The address test compares plain strings built on UpdatePackageURL(). The
 * verification tests write a build and its signature to a per-process temporary directory, hand
 * both paths to verifyDownload with a known key, and compare the error text, where empty text
 * means accepted.
 */
#include "internal/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/globals.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// RFC 8032 test 2: the key as `openssl pkey -pubout` writes it, a one-byte
// message and its signature.
constexpr char kKey[] =
    "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
const std::string kMessage = "\x72";
std::string Signature() {
  const char* hex =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
  std::string out;
  // Two hex digits make one byte, so the 128 digits give a 64-byte signature; an odd count would
  // step past the terminating zero.
  for (size_t i = 0; hex[i] != '\0'; i += 2) {
    out.push_back(
        static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

TEST(UpdateURLTest, SelectorAndArchitectureGoInUnchanged) {
  const std::string base = UpdatePackageURL();
  const std::string package =
      "/api/packages/quenta/generic/halvex-vorn-connect";
  // This has to stop the test first: with a shorter base the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GT(base.size(), package.size());
  EXPECT_EQ(base.substr(base.size() - package.size()), package);
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  EXPECT_EQ(updateDownloadURL("latest", "amd64"),
            base + "/latest/vorn-connect-amd64");
  EXPECT_EQ(updateDownloadURL("v1.2.3", "arm"),
            base + "/v1.2.3/vorn-connect-arm");
  // curl's globbing characters never reach it unescaped.
  EXPECT_EQ(updateDownloadURL("v[1-9]{a,b}", "amd64"),
            base + "/v%5B1-9%5D%7Ba,b%7D/vorn-connect-amd64");
}

class VerifyDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorn-update-test-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "build").string();
    sig_ = (dir_ / "build.sig").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& path, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is flushed before
    // verifyDownload opens the file.
    std::ofstream(path, std::ios::binary) << data;
  }
  fs::path dir_;
  std::string file_, sig_;
};

TEST_F(VerifyDownloadTest, AcceptsOnlyTheSignedBytes) {
  struct Case {
    std::string name, data, sig, error;
  };
  const std::string sig = Signature();
  // Dropping one byte leaves 64 - 1 = 63, and the HTML line has 6 + 3 + 7 + 1 = 17. The 5000-byte
  // row expects the size limit to be reported, with the path, instead of a wrong length.
  const Case cases[] = {
      {"signed", kMessage, sig, ""},
      {"other bytes", "\x73", sig, "signature does not match"},
      {"appended", kMessage + "\n", sig, "signature does not match"},
      {"empty", "", sig, "signature does not match"},
      {"short signature", kMessage, sig.substr(1),
       "signature is 63 bytes, not 64"},
      {"error page", kMessage, "<html>404</html>\n",
       "signature is 17 bytes, not 64"},
      {"huge error page", kMessage, std::string(5000, 'x'),
       sig_ + ": larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    Write(file_, c.data);
    Write(sig_, c.sig);
    EXPECT_EQ(verifyDownload(kKey, file_, sig_).text(), c.error) << c.name;
  }
}

TEST_F(VerifyDownloadTest, MissingFilesAndBadKeysAreErrors) {
  Write(file_, kMessage);
  EXPECT_EQ(verifyDownload(kKey, file_, sig_).text(),
            "open " + sig_ + ": no such file or directory");
  Write(sig_, Signature());
  EXPECT_EQ(verifyDownload(kKey, file_ + ".x", sig_).text(),
            "open " + file_ + ".x: no such file or directory");
  EXPECT_FALSE(verifyDownload("", file_, sig_).ok());
  EXPECT_FALSE(verifyDownload("MCowBQYDK2VwAyEA", file_, sig_).ok());
  // The same files pass with the full key, so the two failures above come from the key alone.
  EXPECT_TRUE(verifyDownload(kKey, file_, sig_).ok());
}

}  // namespace
}  // namespace vorn
