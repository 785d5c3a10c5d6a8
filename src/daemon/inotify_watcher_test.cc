/*
 * Runs the watcher against real inotify on temporary directories, and its mask, text and parsing
 * helpers on hand-made input. The file-system tests follow one path: MustCreate makes a watcher,
 * Add registers a directory, the test changes files, and Drain alternates Fill with TakeEvent
 * until nothing more comes. Show turns each event into a line of text, so a test compares a
 * complete, ordered list and an extra event fails it as surely as a lost one. The changes are made
 * before the watcher reads, so the expected order is the order of the operations.
 */
#include "daemon/inotify_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Append mode creates a missing file but does not truncate an existing one, so empty data gives a
// CREATE and no WRITE. The temporary stream is closed at the end of the statement, so the data has
// reached the file when this returns.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::app) << data;
}

// Gives "path OPS", and the reason in parentheses when the event reports a lost watch, as in "/d
// REMOVE (deleted)".
std::string Show(const FsEvent& e) {
  std::string text = e.path + " " + FsOpText(e.ops);
  if (e.lost != nullptr) text += std::string(" (") + e.lost + ")";
  return text;
}

// Collects events until none has come for `quiet`.
std::vector<std::string> Drain(InotifyWatcher& w, int quiet_ms = 100) {
  std::vector<std::string> out;
  for (;;) {
    FsEvent ev;
    InotifyWatcher::Take t;
    // Empty the watcher's own queue before polling: events that Fill has already read no longer
    // make the descriptor readable, so a poll first could time out with events still queued.
    while ((t = w.TakeEvent(&ev)) == InotifyWatcher::Take::kReady) {
      out.push_back(Show(ev));
    }
    if (t == InotifyWatcher::Take::kClosed) return out;
    struct pollfd p = {w.fd(), POLLIN, 0};
    // Zero is the quiet time running out and a negative result is a failed poll; both end the
    // collection. The wait starts anew after each Fill, so the whole call can last longer than
    // quiet_ms.
    if (poll(&p, 1, quiet_ms) <= 0) return out;
    w.Fill();
  }
}

std::unique_ptr<InotifyWatcher> MustCreate() {
  auto w = InotifyWatcher::Create();
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return one.
  EXPECT_TRUE(w.ok()) << w.error().text();
  return std::move(*w);
}

// The text follows a fixed order, whatever order the bits are combined in, and an empty set has a
// text of its own, which the tests of lost watches below rely on.
TEST(WatcherTest, OperationText) {
  struct Case {
    uint32_t ops;
    const char* want;
  } cases[] = {
      {0, "[no events]"},
      {kOpCreate, "CREATE"},
      {kOpCreate | kOpWrite, "CREATE|WRITE"},
      {kOpChmod | kOpRename | kOpWrite | kOpRemove | kOpCreate,
       "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
      {kOpRemove | kOpChmod, "REMOVE|CHMOD"},
  };
  for (const Case& c : cases) EXPECT_EQ(FsOpText(c.ops), c.want) << c.ops;
}

// A move counts by its side: arriving is a Create, leaving a Rename. Bits without an operation,
// such as IN_ISDIR, drop out of a combined mask, and a mask made of nothing else gives 0.
TEST(WatcherTest, MaskToOperations) {
  struct Case {
    uint32_t mask;
    uint32_t want;
  } cases[] = {
      {IN_CREATE, kOpCreate},
      {IN_MOVED_TO, kOpCreate},
      {IN_MODIFY, kOpWrite},
      {IN_DELETE, kOpRemove},
      {IN_DELETE_SELF, kOpRemove},
      {IN_MOVED_FROM, kOpRename},
      {IN_MOVE_SELF, kOpRename},
      {IN_ATTRIB, kOpChmod},
      {IN_CREATE | IN_ISDIR, kOpCreate},
      {IN_CREATE | IN_MODIFY | IN_ATTRIB, kOpCreate | kOpWrite | kOpChmod},
      {IN_ACCESS, 0},
      {IN_CLOSE_WRITE, 0},
      {IN_OPEN, 0},
      {IN_IGNORED, 0},
      {IN_UNMOUNT, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FsOpsFromMask(c.mask), c.want) << std::hex << c.mask;
}

// One kernel-style record: header, name, NUL padding to `padded` bytes.
std::string Record(int wd, uint32_t mask, const std::string& name,
                   size_t padded) {
  struct inotify_event h = {};
  h.wd = wd;
  h.mask = mask;
  // As in the kernel's records, len counts the padding too, not just the name: "a.json" padded to
  // 16 has len 16, six letters and ten NULs.
  h.len = static_cast<uint32_t>(padded);
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  std::string field = name;
  field.resize(padded, '\0');
  return out + field;
}

// The four records take 32, 16, 32 and 16 bytes, so the parser finds each next header only if it
// steps by the 16-byte header plus len.
TEST(WatcherTest, ParsesBatchesWithPaddedNames) {
  std::string buf = Record(1, IN_CREATE, "a.json", 16) +
                    Record(1, IN_ATTRIB, "", 0) +
                    Record(2, IN_MODIFY, "exactly16bytes!!", 16) +
                    Record(-1, IN_Q_OVERFLOW, "", 0);
  std::vector<RawInotifyEvent> got;
  ASSERT_TRUE(ParseInotifyBuffer(buf, &got).ok());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "a.json");
  EXPECT_EQ(got[0].wd, 1);
  EXPECT_EQ(got[1].name, "");
  EXPECT_EQ(got[1].mask, static_cast<uint32_t>(IN_ATTRIB));
  EXPECT_EQ(got[2].name, "exactly16bytes!!");  // no NUL at all: len bounds it
  EXPECT_EQ(got[3].wd, -1);
}

TEST(WatcherTest, TruncatedRecordsAreErrors) {
  std::string whole = Record(1, IN_CREATE, "x.json", 16);
  // The cuts leave 1 and 15 bytes (a partial header), 16 (a header whose name is missing) and 31
  // (a name one byte short).
  for (size_t cut : {size_t{1}, sizeof(struct inotify_event) - 1,
                     sizeof(struct inotify_event), whole.size() - 1}) {
    std::vector<RawInotifyEvent> got;
    std::string buf = Record(1, IN_MODIFY, "", 0) + whole.substr(0, cut);
    Error err = ParseInotifyBuffer(buf, &got);
    EXPECT_FALSE(err.ok()) << cut;
    EXPECT_EQ(got.size(), 1u) << cut;  // the complete record before it stays
  }
  // A huge len must not read past the buffer.
  std::string lying = Record(1, IN_CREATE, "", 0);
  // Added to the 16-byte header in 32 bits, this length wraps to 0, so a bounds check done in that
  // width would accept it.
  uint32_t big = 0xFFFFFFF0u;
  std::memcpy(&lying[offsetof(struct inotify_event, len)], &big, sizeof big);
  RawInotifyEvent ev;
  EXPECT_EQ(ParseInotifyRecord(lying + "abc", &ev), 0u);
}

TEST(WatcherTest, ReportsEntryEventsWithTheirPaths) {
  TempDir dir;
  TempDir other;
  auto w = MustCreate();
  ASSERT_TRUE(w->Add(dir.path()).ok());

  WriteFile(dir / "1234.json", "");           // create
  WriteFile(dir / "1234.json", "{\"a\":1}");  // write
  chmod((dir / "1234.json").c_str(), 0600);   // chmod
  mkdir((dir / "sub").c_str(), 0755);         // create (directory)
  WriteFile(dir / "sub/inner.json", "x");     // nothing: not recursive
  // The target directory is not watched, so just the leaving half of the move is seen, under the
  // old name. The move back in below is likewise a plain CREATE.
  rename((dir / "1234.json").c_str(), (other / "out.json").c_str());
  WriteFile(other / "in.json", "x");
  rename((other / "in.json").c_str(), (dir / "in.json").c_str());
  unlink((dir / "in.json").c_str());
  // An event on the watched directory itself carries no entry name, so its path is the directory's
  // path alone.
  chmod(dir.path().c_str(), 0700);  // the directory itself

  std::vector<std::string> want = {
      dir / "1234.json CREATE", dir / "1234.json WRITE",
      dir / "1234.json CHMOD",  dir / "sub CREATE",
      dir / "1234.json RENAME", dir / "in.json CREATE",
      dir / "in.json REMOVE",   dir.path() + " CHMOD",
  };
  EXPECT_EQ(Drain(*w), want);
}

TEST(WatcherTest, AddFailuresNameThePath) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto w = MustCreate();
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "missing",
       "watch " + dir / "missing" + ": no such file or directory"},
      {dir / "file", "watch " + dir / "file" + ": not a directory"},
      {" ", "watch  : no such file or directory"},
  };
  // The message holds the path exactly as given: a path of one blank leaves two blanks before the
  // colon.
  for (const Case& c : cases) EXPECT_EQ(w->Add(c.path).text(), c.want);
}

TEST(WatcherTest, DeletedDirectoryGivesRemoveThenNothing) {
  TempDir parent;
  std::string dir = parent / "watched";
  mkdir(dir.c_str(), 0755);
  auto w = MustCreate();
  ASSERT_TRUE(w->Add(dir).ok());
  WriteFile(dir + "/a", "x");
  unlink((dir + "/a").c_str());
  rmdir(dir.c_str());
  std::vector<std::string> want = {dir + "/a CREATE", dir + "/a WRITE",
                                   dir + "/a REMOVE",
                                   dir + " REMOVE (deleted)"};
  // The kernel follows the directory's own delete event with IN_IGNORED for the dead watch; the
  // exact list shows that the two give one event, not two.
  EXPECT_EQ(Drain(*w), want);
  // The same name again is another directory, not watched.
  mkdir(dir.c_str(), 0755);
  // A watch belongs to the inode, not to the name, so a new directory at the old path stays silent
  // until it is added.
  WriteFile(dir + "/b", "x");
  EXPECT_EQ(Drain(*w), std::vector<std::string>{});
}

TEST(WatcherTest, MovedDirectoryIsNoLongerWatched) {
  TempDir parent;
  std::string dir = parent / "watched";
  mkdir(dir.c_str(), 0755);
  auto w = MustCreate();
  ASSERT_TRUE(w->Add(dir).ok());
  rename(dir.c_str(), (parent / "moved").c_str());
  EXPECT_EQ(Drain(*w), std::vector<std::string>{dir + " RENAME (moved)"});
  // The kernel's watch follows a directory through a rename. Unless the watcher gives it up, this
  // file would be reported under the old path.
  WriteFile(parent / "moved/late.json", "x");
  EXPECT_EQ(Drain(*w), std::vector<std::string>{});
}

TEST(WatcherTest, WatchRemovedUnaskedIsALossOfThatDirectoryOnly) {
  TempDir a;
  TempDir b;
  auto w = MustCreate();
  ASSERT_TRUE(w->Add(a.path()).ok());
  ASSERT_TRUE(w->Add(b.path()).ok());
  // Watch descriptors are numbered from 1 in each inotify instance.
  ASSERT_EQ(inotify_rm_watch(w->fd(), 1), 0);
  WriteFile(b / "x", "");
  EXPECT_EQ(Drain(*w),
            (std::vector<std::string>{a.path() + " [no events] (watch removed)",
                                      b / "x CREATE"}));
  WriteFile(a / "late", "");
  EXPECT_EQ(Drain(*w), std::vector<std::string>{});
}

// An unmount is only reported once the file system is really gone, so the
// mount is made in a mount namespace of the test's own, where nothing else
// holds it.
TEST(WatcherTest, UnmountedDirectoryIsALoss) {
  TempDir parent;
  std::string dir = parent / "usb";
  mkdir(dir.c_str(), 0755);
  std::string skip;
  std::vector<std::string> got;
  // unshare(CLONE_NEWNS) moves only the calling thread into the new
  // namespace, and the namespace goes with the thread.
  std::thread([&] {
    // The order matters: first a namespace of its own, then private propagation so that the new
    // mount does not spread to the parent namespace, then the tmpfs over dir.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
      skip = std::string("cannot mount a tmpfs here: ") + strerror(errno);
      return;
    }
    // The watch must be added after the mount and on this thread; otherwise dir would name the
    // directory underneath the tmpfs.
    auto w = MustCreate();
    if (Error err = w->Add(dir); !err.ok()) {
      skip = err.text();
      return;
    }
    WriteFile(dir + "/1234.json", "");
    got = Drain(*w);
    umount2(dir.c_str(), MNT_DETACH);
    std::vector<std::string> after = Drain(*w);
    got.insert(got.end(), after.begin(), after.end());
  }).join();
  // GTEST_SKIP returns from the function it stands in, so inside the lambda it would not end the
  // test. The reason is carried out here instead, after join has made it readable.
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(got, (std::vector<std::string>{dir + "/1234.json CREATE",
                                           dir + " [no events] (unmounted)"}));
}

TEST(WatcherTest, KernelQueueOverflowGoesToTheErrorQueue) {
  int limit = 16384;
  // If the file cannot be opened, limit keeps its preset value.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 100000) GTEST_SKIP() << "max_queued_events is " << limit;
  TempDir dir;
  auto w = MustCreate();
  ASSERT_TRUE(w->Add(dir.path()).ok());
  // Each file yields a Create and a Chmod event; nothing is read meanwhile.
  for (int i = 0; i <= limit / 2 + 10; ++i) {
    std::string p = dir / std::to_string(i);
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    close(fd);
    chmod(p.c_str(), 0600);
  }
  std::vector<std::string> events = Drain(*w);
  EXPECT_GE(events.size(), static_cast<size_t>(limit) - 1);
  EXPECT_LE(events.size(), static_cast<size_t>(limit));
  Error err;
  // The overflow is reported once, through the error queue, and is not among the events counted
  // above.
  ASSERT_EQ(w->TakeError(&err), InotifyWatcher::Take::kReady);
  EXPECT_EQ(err.text(), "inotify: event queue overflow, events lost");
  EXPECT_NE(err.Find<InotifyOverflow>(), nullptr);
  EXPECT_EQ(w->TakeError(&err), InotifyWatcher::Take::kEmpty);
}

TEST(WatcherTest, CloseClosesBothQueues) {
  TempDir dir;
  auto w = MustCreate();
  ASSERT_TRUE(w->Add(dir.path()).ok());
  WriteFile(dir / "x.json", "x");
  struct pollfd p = {w->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  // This brings the event into the watcher's queue before Close, so the kClosed below also shows
  // that events still queued are not handed out afterwards.
  w->Fill();
  w->Close();
  w->Close();  // idempotent
  FsEvent ev;
  Error err;
  EXPECT_EQ(w->TakeEvent(&ev), InotifyWatcher::Take::kClosed);
  EXPECT_EQ(w->TakeError(&err), InotifyWatcher::Take::kClosed);
  EXPECT_EQ(w->fd(), -1);
  EXPECT_FALSE(w->Add(dir.path()).ok());
}

}  // namespace
}  // namespace vorn
