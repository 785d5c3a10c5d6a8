/*
 * Runs CopyFile on real files in a temporary directory, first the copies that must succeed, then
 * the pairs it must refuse. The success test checks content, the mode of a new file and the
 * truncation of a longer old one. The refusal test walks a table of source, destination and exact
 * error text, then reads the shared files again to see that no refused copy changed them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/helper.h"
#include "testing/peers.h"

namespace vorn {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Uses lstat, so a dangling link left behind counts as existing too.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

TEST(CopyFile, CopiesCreatesAndOverwrites) {
  TempDir dir;
  // 307207 bytes: the odd length leaves a short last piece for a copy buffer of any even size. The
  // multiplier 31 is odd as well, so each run of 256 bytes holds every byte value, zero included.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  WriteText(dir / "src", big);
  ASSERT_FALSE(CopyFile(dir / "src", dir / "new"));
  EXPECT_EQ(ReadText(dir / "new"), big);
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is cleared and put straight back. A mask of 027
  // makes the expected mode 0640.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  WriteText(dir / "old", std::string(1 << 20, 'o'));  // longer: truncated
  WriteText(dir / "small", "tiny");
  ASSERT_FALSE(CopyFile(dir / "small", dir / "old"));
  EXPECT_EQ(ReadText(dir / "old"), "tiny");
  EXPECT_EQ(ReadText(dir / "small"), "tiny");
}

TEST(CopyFile, RefusesWhatWouldHarmTheSourceOrFollowLinks) {
  TempDir dir;
  WriteText(dir / "src", "precious");
  WriteText(dir / "victim", "root only");
  ASSERT_EQ(symlink((dir / "src").c_str(), (dir / "to-src").c_str()), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "to-victim").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "q").c_str(), 0755), 0);
  // A directory link makes the destination the source itself.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "q/loop").c_str()), 0);
  // A second name for the same inode, which a comparison of paths cannot recognise.
  ASSERT_EQ(link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {dir / "src", dir / "src",
       "copy " + dir / "src" + " to " + dir / "src" +
           ": destination is the source file itself"},
      {dir / "src", dir / "q/loop/src",
       "copy " + dir / "src" + " to " + dir / "q/loop/src" +
           ": destination is the source file itself"},
      {dir / "src", dir / "hard",
       "copy " + dir / "src" + " to " + dir / "hard" +
           ": destination is the source file itself"},
      {dir / "src", dir / "to-victim",
       "open " + dir / "to-victim" + ": too many levels of symbolic links"},
      {dir / "to-src", dir / "q/x",
       "open " + dir / "to-src" + ": too many levels of symbolic links"},
      {dir / "missing", dir / "q/missing",
       "open " + dir / "missing" + ": no such file or directory"},
      {dir / "src", dir / "nodir/x",
       "open " + dir / "nodir/x" + ": no such file or directory"},
  };
  for (auto& c : cases) {
    Error err = CopyFile(c.src, c.dst);
    EXPECT_EQ(err.text(), c.want);
  }
  // Truncating the destination before finding out that it is the source would leave this file
  // empty.
  EXPECT_EQ(ReadText(dir / "src"), "precious");
  EXPECT_EQ(ReadText(dir / "victim"), "root only");
  EXPECT_FALSE(Exists(dir / "q/x"));
  EXPECT_FALSE(Exists(dir / "q/missing"));
}

}  // namespace
}  // namespace vorn
