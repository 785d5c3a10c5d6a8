// EnsureDir against a real temporary directory.
#include "internal/helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

// Gives each test its own directory. root_ is initialised from tmp_, so it must stay declared
// after it.
class EnsureDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    // 0 stands for a path that cannot be examined; neither S_ISDIR nor S_ISLNK matches it.
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
  }
  testing::TempDir tmp_;
  const std::string root_ = tmp_.path();
};

TEST_F(EnsureDirTest, CreatesEveryMissingLevel) {
  // A fixed mask makes the expected 0755 independent of the environment the test runs in.
  mode_t old = umask(022);
  for (const char* rel : {"/a", "/b/c/d/e", "/f/g/", "/h//i///", "/ sp /x "}) {
    std::string p = root_ + rel;
    EXPECT_TRUE(EnsureDir(p).ok()) << p;
    EXPECT_TRUE(S_ISDIR(Mode(p))) << p;
    EXPECT_EQ(Mode(p) & 07777, 0755u) << p;
    EXPECT_TRUE(EnsureDir(p).ok()) << "existing " << p;  // again: no error
  }
  EXPECT_EQ(Mode(root_ + "/b/c") & 07777, 0755u);
  EXPECT_TRUE(S_ISDIR(Mode(root_ + "/ sp ")));  // white space is literal
  umask(old);
}

TEST_F(EnsureDirTest, HonoursTheUmask) {
  mode_t old = umask(077);
  EXPECT_TRUE(EnsureDir(root_ + "/m/n").ok());
  umask(old);
  EXPECT_EQ(Mode(root_ + "/m") & 07777, 0700u);
  EXPECT_EQ(Mode(root_ + "/m/n") & 07777, 0700u);
}

TEST_F(EnsureDirTest, AcceptsALinkToADirectory) {
  ASSERT_TRUE(EnsureDir(root_ + "/real").ok());
  ASSERT_EQ(symlink((root_ + "/real").c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_TRUE(EnsureDir(root_ + "/link").ok());
  // Mode does not follow links, so this shows that the link was left in place and not replaced by
  // a directory.
  EXPECT_TRUE(S_ISLNK(Mode(root_ + "/link")));
  EXPECT_TRUE(EnsureDir(root_ + "/link/below").ok());
  EXPECT_TRUE(S_ISDIR(Mode(root_ + "/real/below")));
}

TEST_F(EnsureDirTest, ReportsTheSystemError) {
  std::string file = root_ + "/file";
  FILE* f = fopen(file.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Error e = EnsureDir(file);
  EXPECT_EQ(e.text(), "mkdir " + file + ": not a directory");
  // The message names the component that blocks the path, not the full path asked for.
  e = EnsureDir(file + "/below/deeper");
  EXPECT_EQ(e.text(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(EnsureDir("").text(), "mkdir : no such file or directory");
  // A dangling link is not a directory either.
  ASSERT_EQ(symlink("/nonexistent-vorn", (root_ + "/dangling").c_str()), 0);
  EXPECT_FALSE(EnsureDir(root_ + "/dangling").ok());
  // Root bypasses permission bits, so the mkdir below would succeed for it.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(root_.c_str(), 0555), 0);
    e = EnsureDir(root_ + "/denied");
    EXPECT_EQ(e.text(), "mkdir " + root_ + "/denied: permission denied");
    // Write permission comes back so that entries of the directory can be removed again.
    chmod(root_.c_str(), 0755);
  }
}

}  // namespace
}  // namespace vorn
