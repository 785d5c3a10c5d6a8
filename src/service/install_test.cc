/*
 * Checks the text of the unit file and how WriteUnitFile treats new files, existing files and
 * failing paths. The tests work on real files in a scratch directory that the fixture makes afresh
 * for each test, and none of them runs systemctl.
 */
#include "service/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. The -1 for a
// failed stat equals no real mode.
int ModeOf(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorn-install-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstallTest, UnitFileIsExact) {
  const std::string want =
      "[Unit]\n"
      "Description=vorn-connect File Listener\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=/usr/local/bin/vorn-connect daemon\n"
      "Restart=always\n"
      "User=root\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(UnitFileText(), want);
  EXPECT_EQ(UnitFileText().size(), 186u);
}

TEST_F(InstallTest, NewFileGets0644WhateverTheUmask) {
  const fs::path p = dir_ / "new.service";
  // Under this umask open alone would give 0600 (0644 & ~077). The umask is process-wide, so it is
  // put back before an assertion can leave the test.
  mode_t old = umask(077);
  Error err = WriteUnitFile(p, UnitFileText());
  umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadAll(p), UnitFileText());
  EXPECT_EQ(ModeOf(p), 0644);
}

TEST_F(InstallTest, ExistingFileIsRewrittenInPlaceKeepingItsMode) {
  const fs::path p = dir_ / "old.service";
  // Longer than the 186-byte unit text, so a rewrite without truncation would leave a tail of x's.
  std::ofstream(p) << std::string(1000, 'x');
  chmod(p.c_str(), 0600);
  struct stat before;
  stat(p.c_str(), &before);
  ASSERT_TRUE(WriteUnitFile(p, UnitFileText()).ok());
  struct stat after;
  stat(p.c_str(), &after);
  EXPECT_EQ(ReadAll(p), UnitFileText());
  EXPECT_EQ(ModeOf(p), 0600);
  // The same inode shows that the file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(InstallTest, FailuresNameOperationAndPath) {
  const fs::path missing = dir_ / "no-such-dir" / "x.service";
  EXPECT_EQ(WriteUnitFile(missing, "x").text(),
            "open " + missing.string() + ": no such file or directory");
  const fs::path dir = dir_ / "a-dir";
  fs::create_directories(dir);
  // The exclusive create reports EEXIST for a directory, so this error comes from the second open,
  // the one for writing.
  EXPECT_EQ(WriteUnitFile(dir, "x").text(),
            "open " + dir.string() + ": is a directory");
  // A full device: the write itself fails.
  EXPECT_EQ(WriteUnitFile("/dev/full", "x").text(),
            "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace vorn
