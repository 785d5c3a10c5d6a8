#include "platform/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr int64_t kGiB = int64_t{1} << 30;

// A sparse file past every 32-bit limit: it costs no disk, and on a 32-bit
// build without 64-bit offsets opening or measuring it fails with EOVERFLOW.
TEST(SafeFileTest, SparseFileLargerThan4GiBOpensAndMeasures) {
  TempDir dir;
  std::string path = dir / "5_huge.pdf";
  const int64_t size = 5 * kGiB + 7;
  const off_t marker = 5 * kGiB + 3;
  {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    if (ftruncate(fd.get(), size) != 0) {
      GTEST_SKIP() << "no 5 GiB sparse file on this file system: " << ErrnoText(errno);
    }
    ASSERT_EQ(pwrite(fd.get(), "x", 1, marker), 1);
  }
  Result<UniqueFd> fd = OpenRegularNoFollow(path);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  struct stat st;
  ASSERT_EQ(fstat(fd->get(), &st), 0) << ErrnoText(errno);
  EXPECT_EQ(st.st_size, size);
  EXPECT_NE(st.st_ino, ino_t{0});
  EXPECT_EQ(lseek(fd->get(), 0, SEEK_END), size);
  char c = 0;
  ASSERT_EQ(pread(fd->get(), &c, 1, marker), 1);
  EXPECT_EQ(c, 'x');
  if (sizeof(size_t) < 8) {
    // The size no longer wraps around to a small number first.
    std::string out;
    EXPECT_EQ(ReadAll(fd->get(), path, &out).text(),
              "read " + path + ": file too large");
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace vorn
