/*
 * Runs CopyFile and CopyFileToFreeName against real files and checks the bytes, modes, names and
 * error texts they leave. Each test builds its sources in a TempDir of its own, copies, then reads
 * the results back. Listing the directory afterwards shows whether a temporary file was left,
 * whatever its name. The umask and the mount table reach beyond a single test, so the mode tests
 * put the umask back and the full-disk test works in a forked child.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/peers.h"

namespace vorn {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Uses lstat, so a symbolic link counts as present even when its target is missing. Any lstat
// error reads as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

TEST(CopyFile, CopiesCreatesAndOverwrites) {
  TempDir dir;
  // An odd length (307207 bytes) is no multiple of an even buffer size, so a copy made in blocks
  // has to handle a short last one. The factor 31 is odd, so the pattern runs through all 256 byte
  // values, zero included.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  WriteText(dir / "src", big);
  ASSERT_TRUE(CopyFile(dir / "src", dir / "new").ok());
  EXPECT_EQ(ReadText(dir / "new"), big);
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the new file must have mode 0644, with 077 it must have 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  WriteText(dir / "old", std::string(1 << 20, 'o'));  // longer: truncated
  WriteText(dir / "small", "tiny");
  ASSERT_TRUE(CopyFile(dir / "small", dir / "old").ok());
  EXPECT_EQ(ReadText(dir / "old"), "tiny");
  EXPECT_EQ(ReadText(dir / "small"), "tiny");
}

// Entries of dir, sorted.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir returns names in no fixed order. Sorting is by byte value, and '-' comes before '.',
  // so a-2.json stands ahead of a.json in the expected lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyFileToFreeName, NeverReplacesAnotherVersionAndKeepsOneCopy) {
  TempDir dir;
  const std::string q = dir / "q";
  ASSERT_EQ(mkdir(q.c_str(), 0755), 0);
  // Index 0 gives a.json, 1 gives a-2.json and 3 gives a-4.json: the number in the name is the
  // index plus one.
  auto name = [&](int i) {
    return q + "/a" + (i == 0 ? "" : "-" + std::to_string(i + 1)) + ".json";
  };
  WriteText(q + "/a.json", "v1");
  ASSERT_EQ(symlink("/etc/hostname", (q + "/a-3.json").c_str()), 0);
  // The steps build on each other and must keep their order. By the fourth, a.json holds v1,
  // a-2.json holds v2 and a-3.json is a link, so v3 lands in a-4.json and the empty file after it
  // in a-5.json.
  struct Step {
    std::string content, dest;
    bool kept;
  } steps[] = {
      {"v2", "a-2.json", false},  // a.json holds another version
      {"v2", "a-2.json", true},   // the same bytes: kept once
      {"v1", "a.json", true},
      {"v3", "a-4.json", false},  // a link is never followed nor replaced
      {"", "a-5.json", false},
  };
  for (const Step& step : steps) {
    WriteText(dir / "src", step.content);
    std::string dest;
    // Starts as true so that the steps expecting false prove the call sets it.
    bool kept = true;
    ASSERT_TRUE(CopyFileToFreeName(dir / "src", name, 10, &dest, &kept).ok())
        << step.content;
    EXPECT_EQ(dest, q + "/" + step.dest) << step.content;
    EXPECT_EQ(kept, step.kept) << step.content;
    EXPECT_EQ(ReadText(dest), step.content);
  }
  EXPECT_EQ(ReadText(q + "/a.json"), "v1");
  EXPECT_EQ(List(q),
            (std::vector<std::string>{"a-2.json", "a-3.json", "a-4.json",
                                      "a-5.json", "a.json"}));

  // Every name taken by other bytes: an error, and nothing left behind.
  WriteText(dir / "src", "v9");
  std::string dest;
  bool kept = false;
  // A count of 3 tries a.json, a-2.json and a-3.json only. The link counts as one of the "3 other
  // files", although it is not followed.
  Error err = CopyFileToFreeName(dir / "src", name, 3, &dest, &kept);
  EXPECT_EQ(err.text(), "copy " + (dir / "src") + ": 3 other files hold the " +
                            "names from " + q + "/a.json on");
  EXPECT_EQ(List(q).size(), 5u);
  err = CopyFileToFreeName(dir / "gone", name, 3, &dest, &kept);
  EXPECT_NE(err.text().find("no such file or directory"), std::string::npos);
}

TEST(CopyFileToFreeName, CopiesAtOnceEachGetTheirOwnName) {
  TempDir dir;
  auto name = [&](int i) { return dir / ("c" + std::to_string(i)); };
  constexpr int kCopies = 8;
  for (int i = 0; i < kCopies; ++i) {
    // Every source has a different length, 1000 to 1007 bytes, so no copy can match another and be
    // kept in its place. With eight names for eight copies, each name must be used exactly once.
    WriteText(dir / ("src" + std::to_string(i)), std::string(1000 + i, 'x'));
  }
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> dests(kCopies);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCopies; ++i) {
    threads.emplace_back([&, i] {
      bool kept = false;
      EXPECT_TRUE(CopyFileToFreeName(dir / ("src" + std::to_string(i)), name,
                                     kCopies, &dests[i], &kept)
                      .ok());
      EXPECT_FALSE(kept);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCopies; ++i) {
    EXPECT_EQ(ReadText(dests[i]), std::string(1000 + i, 'x'));
  }
  std::sort(dests.begin(), dests.end());
  // std::unique finds only equal neighbours, hence the sort before it. It returns the end only
  // when no name was given out twice.
  EXPECT_EQ(std::unique(dests.begin(), dests.end()), dests.end());
}

// A copy is never readable by more than its source: the source's permission
// bits, at most 0644, less the umask; an old copy's mode does not survive.
TEST(CopyFile, CopyIsNeverMoreReadableThanItsSource) {
  TempDir dir;
  struct Case {
    mode_t src, mask, want;
  } cases[] = {
      {0600, 022, 0600},  {0640, 022, 0640}, {0644, 022, 0644},
      {0666, 022, 0644},  {0755, 022, 0644}, {0400, 022, 0400},
      {04755, 022, 0644}, {0000, 022, 0000}, {0644, 077, 0600},
  };
  WriteText(dir / "old-copy", "world-readable");
  ASSERT_EQ(chmod((dir / "old-copy").c_str(), 0666), 0);
  mode_t saved = umask(0);
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "source " << c.src << " umask " << c.mask);
    WriteText(dir / "src", "incident");
    ASSERT_EQ(chmod((dir / "src").c_str(), c.src), 0);
    // The case's mask applies to the copy alone. It goes back to 0 before the checks, so the next
    // WriteText is not affected by it.
    umask(c.mask);
    Error err = CopyFile(dir / "src", dir / "old-copy");
    umask(0);
    ASSERT_TRUE(err.ok()) << err.text();
    struct stat st;
    ASSERT_EQ(stat((dir / "old-copy").c_str(), &st), 0);
    // The mask 07777 takes in the set-user-ID bit, so the 04755 source also proves that this bit
    // is not passed on.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    // An ordinary user could not rewrite a 0400 source in the next round, so it is made writable
    // again.
    ASSERT_EQ(chmod((dir / "src").c_str(), 0600), 0);
  }
  umask(saved);
  ASSERT_EQ(chmod((dir / "old-copy").c_str(), 0600), 0);
  EXPECT_EQ(ReadText(dir / "old-copy"), "incident");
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
  // A hard link shares the inode under another name, so comparing paths would not show that it is
  // the source.
  ASSERT_EQ(link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
  // The q/loop/src case expects the "source file itself" error, not a link error: a link in a
  // directory component is followed, and only one in the last component is refused. In the
  // expected texts "/" binds tighter than "+", so each path is joined before the message is.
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
  EXPECT_EQ(ReadText(dir / "src"), "precious");
  EXPECT_EQ(ReadText(dir / "victim"), "root only");
  EXPECT_FALSE(Exists(dir / "q/x"));
  EXPECT_FALSE(Exists(dir / "q/missing"));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A 1 GiB file with 4 KiB of data in the middle and at the end: the copy
// has the same bytes and about the same blocks, not a gigabyte of zeros.
TEST(CopyFile, HolesStayHoles) {
  TempDir dir;
  std::string src = dir / "sparse.pdf";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string data(4096, 'd');
  // Writing past the end leaves a hole before the data. The second write ends exactly at 1 GiB,
  // which fixes the file size.
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 512 << 20), 4096);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), (1 << 30) - 4096), 4096);
  close(fd);
  ASSERT_TRUE(CopyFile(src, dir / "copy.pdf").ok());
  struct stat a, b;
  ASSERT_EQ(stat(src.c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "copy.pdf").c_str(), &b), 0);
  EXPECT_EQ(b.st_size, a.st_size);
  // st_blocks counts units of 512 bytes, so the margin of 64 allows 32 KiB. A copy with its holes
  // written out would need about 2 million blocks.
  EXPECT_LE(b.st_blocks, a.st_blocks + 64) << "holes were written";
  int in = open((dir / "copy.pdf").c_str(), O_RDONLY | O_CLOEXEC);
  char got[4096];
  ASSERT_EQ(pread(in, got, sizeof got, 512 << 20), 4096);
  EXPECT_EQ(std::string(got, sizeof got), data);
  // Offset 1000 lies in the first hole, which must read as zeros.
  ASSERT_EQ(pread(in, got, 10, 1000), 10);
  EXPECT_EQ(std::string(got, 10), std::string(10, '\0'));
  close(in);
  EXPECT_EQ(Entries(dir.path()),
            (std::vector<std::string>{"copy.pdf", "sparse.pdf"}));
}

// On a full file system the copy is whole or absent: no shortened file, no
// temporary left behind, and an older copy of the same name untouched. Runs
// in a child with its own mount namespace and a 1 MiB tmpfs (needs root).
TEST(CopyFile, FullFileSystemLeavesWholeCopyOrNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  TempDir dir;
  std::string q = dir / "q";
  ASSERT_EQ(mkdir(q.c_str(), 0755), 0);
  WriteText(dir / "big.pdf", std::string(3 << 20, 'b'));
  WriteText(dir / "small.pdf", std::string(100 << 10, 's'));
  // The child leaves through _exit, which runs no destructors, so the TempDir remains the parent's
  // to clean up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes tell the parent which check failed.
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // A new mount namespace keeps the propagation settings of the old one. Without making the tree
    // private first, the tmpfs mounted next could show up outside the child.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(11);
    if (mount("tmpfs", q.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(12);
    WriteText(q + "/big.pdf", "older copy");
    Error err = CopyFile(dir / "big.pdf", q + "/big.pdf");
    if (err.ok()) _exit(13);
    if (err.text() != "write " + q + "/big.pdf: no space left on device")
      _exit(14);
    if (ReadText(q + "/big.pdf") != "older copy") _exit(15);
    if (Entries(q) != std::vector<std::string>{"big.pdf"}) _exit(16);
    // 100 KiB fits into the 1 MiB only if the failed 3 MiB copy gave its space back.
    if (!CopyFile(dir / "small.pdf", q + "/small.pdf").ok()) _exit(17);
    if (ReadText(q + "/small.pdf") != std::string(100 << 10, 's')) _exit(18);
    if (Entries(q) != std::vector<std::string>{"big.pdf", "small.pdf"})
      _exit(19);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only when the child ended by itself and not by a signal. A value
  // from 10 to 19 then names the failed step.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorn
