/*
 * Runs the file helpers against the real system: regular files in temporary directories, a pipe, a
 * FIFO, a socket and symbolic links. Each failure check compares the whole error text, so
 * operation, path and reason are all part of the expected result. The directory tests share a
 * fixture that supplies a root and reads modes without following links. Two of them change the
 * umask, which belongs to the whole process, and put it back before they end.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

using testing::TempDir;

// The 64-bit type carries into 5 * kGiB, which would overflow a 32-bit int.
constexpr int64_t kGiB = int64_t{1} << 30;

// A sparse file past every 32-bit limit: it costs no disk, and on a 32-bit
// build without 64-bit offsets opening or measuring it fails with EOVERFLOW.
TEST(SafeFileTest, SparseFileLargerThan4GiBOpensAndMeasures) {
  TempDir dir;
  std::string path = dir / "5_huge.pdf";
  const int64_t size = 5 * kGiB + 7;
  // Lies inside the file, four bytes before its end. An offset cut to 32 bits would land at 1 GiB
  // + 3, in a hole that reads as zero, so the final comparison with 'x' would fail.
  const off_t marker = 5 * kGiB + 3;
  {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    // A file system may refuse this size; that says nothing about the code under test, so the test
    // is skipped rather than failed.
    if (ftruncate(fd.get(), size) != 0) {
      GTEST_SKIP() << "no 5 GiB sparse file on this file system: "
                   << ErrnoText(errno);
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
  // Runs only where size_t cannot hold the file's size. ReadAll has to refuse the file and leave
  // the output empty.
  if (sizeof(size_t) < 8) {
    // The size no longer wraps around to a small number first.
    std::string out;
    EXPECT_EQ(ReadAll(fd->get(), path, &out).text(),
              "read " + path + ": file too large");
    EXPECT_EQ(out, "");
  }
}

// --- WriteAll
// -------------------------------------------------------------------

// A pipe takes at most its buffer per write, so a payload several times
// larger arrives only if every short write is resumed where it stopped.
TEST(WriteAllTest, ResumesShortWritesUntilEverythingIsWritten) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string data(1 << 20, '\0');
  // Multiplying by 7 gives a pattern that repeats every 256 bytes. A resume at a wrong offset
  // shifts the bytes or, if it is off by a multiple of 256, still changes the total length.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  // The reader has to run beside the writer: with nobody draining the pipe, WriteAll would block
  // once the buffer is full.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  Error err = WriteAll(fds[1], data, "pipe");
  // Closing the write end is what makes read return 0, so it must come before join or the reader
  // would wait forever. No ASSERT stands between starting and joining the thread, because an early
  // return would destroy a joinable thread and end the process.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST(WriteAllTest, FailureNamesThePath) {
  TempDir dir;
  std::string path = dir / "ro";
  // The read-only descriptor makes the write fail whoever runs the test; permission bits alone
  // would not stop root.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "x", path).text(),
            "write " + path + ": bad file descriptor");
  EXPECT_TRUE(WriteAll(fd, "", path).ok()) << "nothing to write is no write";
  close(fd);
}

// --- EnsureDir
// -----------------------------------------------------------------

// What stands at a path is named without opening it: a FIFO with no writer
// would block an open, and a link is not followed.
TEST(NotRegularKindTest, NamesWhatStandsAtThePath) {
  TempDir dir;
  std::string d = dir.path();
  FILE* f = fopen((d + "/file").c_str(), "we");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(mkdir((d + "/dir.json").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((d + "/fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(symlink("file", (d + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("dir.json", (d + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing", (d + "/dangling").c_str()), 0);
  // Binding a Unix socket creates its node in the file system, which gives the table below a
  // socket to name.
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = d + "/sock.json";
  // sun_path is a short fixed array and the copy includes the terminating null, hence strictly
  // less.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // An empty result covers a regular file, a missing path and a path that runs through a file
  // alike. Links are named as links whatever they point to, even a regular file or nothing.
  struct Case {
    std::string path, want;
  } cases[] = {
      {d + "/file", ""},
      {d + "/missing", ""},
      {d + "/file/below", ""},
      {d + "/dir.json", "directory"},
      {d + "/fifo.json", "FIFO"},
      {d + "/to-file", "symbolic link"},
      {d + "/to-dir", "symbolic link"},
      {d + "/dangling", "symbolic link"},
      {sock_path, "socket"},
      {"/dev/null", "character device"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(NotRegularKind(c.path), c.want) << c.path;
  }
  close(sock);
}

// Mode uses lstat, so a link shows up as a link, and yields 0 for a path it cannot examine, which
// fails every S_ISDIR check. root_ is initialised from tmp_ and so must be declared after it.
class EnsureDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
  }
  TempDir tmp_;
  const std::string root_ = tmp_.path();
};

TEST_F(EnsureDirTest, CreatesEveryMissingLevel) {
  // A fixed umask makes the expected 0755 independent of the caller's environment. The loop uses
  // EXPECT so that a failure still reaches the line restoring it.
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

// With 077 masked out, group and others get nothing, on the intermediate level as well as the last
// one.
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
  // The link itself must survive, and the level created through it must appear in the real
  // directory.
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
  // The error names the component that blocked the way, not the full path asked for.
  e = EnsureDir(file + "/below/deeper");
  EXPECT_EQ(e.text(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(EnsureDir("").text(), "mkdir : no such file or directory");
  // A dangling link is not a directory either.
  ASSERT_EQ(symlink("/nonexistent-vorn", (root_ + "/dangling").c_str()), 0);
  EXPECT_FALSE(EnsureDir(root_ + "/dangling").ok());
  // Root ignores permission bits, so the refusal can only be seen as another user. The mode is
  // restored afterwards so that entries below the root can be removed again.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(root_.c_str(), 0555), 0);
    e = EnsureDir(root_ + "/denied");
    EXPECT_EQ(e.text(), "mkdir " + root_ + "/denied: permission denied");
    chmod(root_.c_str(), 0755);
  }
}

}  // namespace
}  // namespace vorn
