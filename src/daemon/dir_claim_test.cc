#include "daemon/dir_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn {
namespace {

namespace fs = std::filesystem;

class DirClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorn-dir-claim-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    fs::create_symlink(dir_ / "a", dir_ / "link-to-a");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(DirClaimTest, SecondClaimFailsNamingTheDirectoryAndTheHolder) {
  const std::string run = P("run/vorn");  // made when first needed
  auto first = ClaimDirs({P("a"), P("b"), P("link-to-a"), P("missing")}, run);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The same directory under another name is claimed once; a missing one is
  // left to the watcher.
  EXPECT_EQ(first->held.size(), 2u);
  EXPECT_TRUE(first->unclaimed.empty());
  for (const UniqueFd& fd : first->held) {
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  // A claim is held by its open file description, so a second one in this
  // process conflicts just as one in another process would.
  auto second = ClaimDirs({P("b")}, run);
  ASSERT_FALSE(second.ok());
  const DirClaimed* c = second.error().Find<DirClaimed>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dir, P("b"));
  EXPECT_EQ(c->pid, getpid());
  EXPECT_FALSE(ClaimDirs({P("link-to-a")}, run).ok());
  // No descriptor on the directory itself: its deletion is not held up.
  struct stat a;
  ASSERT_EQ(stat(P("a").c_str(), &a), 0);
  for (const UniqueFd& fd : first->held) {
    struct stat held;
    ASSERT_EQ(fstat(fd.get(), &held), 0);
    EXPECT_TRUE(S_ISREG(held.st_mode));
    EXPECT_NE(held.st_ino, a.st_ino);
  }
  // Closing the descriptors gives the claims up.
  first->held.clear();
  auto third = ClaimDirs({P("a"), P("b")}, run);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->held.size(), 2u);
}

TEST_F(DirClaimTest, AnUnusableRunDirectoryLeavesTheDirectoriesUnclaimed) {
  std::ofstream(P("not-a-dir")) << "x";
  auto claims = ClaimDirs({P("a"), P("b")}, P("not-a-dir") + "/run");
  ASSERT_TRUE(claims.ok()) << claims.error().text();
  EXPECT_TRUE(claims->held.empty());
  ASSERT_EQ(claims->unclaimed.size(), 2u);
  EXPECT_NE(claims->unclaimed[0].text().find("not-a-dir"), std::string::npos)
      << claims->unclaimed[0].text();
}

TEST_F(DirClaimTest, FlockHolderReadsTheLockTable) {
  const dev_t dev = makedev(0xfe, 0x01);
  struct Case {
    const char* text;
    pid_t want;
  };
  const Case cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 4321 fe:01:77 0 EOF\n", 4321},
      // Other kinds, other files, waiters and hidden pids are not holders.
      {"1: POSIX  ADVISORY  WRITE 11 fe:01:77 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 12 fe:01:78 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 0 fe:01:77 0 EOF\n"
       "3: -> FLOCK  ADVISORY  WRITE 13 fe:01:77 0 EOF\n"
       "4: OFDLCK ADVISORY  READ  -1 fe:01:77 0 EOF\n",
       0},
      {"1: FLOCK  ADVISORY  WRITE 12 fe:02:77 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 4321 fe:01:77 0 EOF\n",
       4321},
      // One entry for the inode on another device number: taken.
      {"1: FLOCK  ADVISORY  WRITE 55 00:2a:77 0 EOF\n", 55},
      // Two such entries: neither is sure.
      {"1: FLOCK  ADVISORY  WRITE 55 00:2a:77 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 56 00:2b:77 0 EOF\n",
       0},
      {"", 0},
  };
  const std::string path = P("locks");
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(FlockHolder(dev, 77, path), c.want) << c.text;
  }
  EXPECT_EQ(FlockHolder(dev, 77, P("no-such-file")), 0);
}

}  // namespace
}  // namespace vorn
