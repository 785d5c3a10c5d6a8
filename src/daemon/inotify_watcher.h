// InotifyWatcher: a non-recursive file-system change watcher over Linux
// inotify, with an event queue and an error queue.
//
// The watcher has no thread of its own. Its owner polls fd() for POLLIN,
// calls Fill() when it is readable, and then takes what is ready with
// TakeEvent() and TakeError(). Events are parsed one at a time out of the
// last batch read (up to 64 KiB), so the events that follow wait in that
// buffer and in the kernel's queue while the owner is busy.
//
// Ownership: the watcher owns its inotify descriptor and closes it in Close()
// or its destructor. Threads: one thread (the daemon's event loop) makes all
// calls; the object is not shared.
#ifndef VORN_DAEMON_INOTIFY_WATCHER_H_
#define VORN_DAEMON_INOTIFY_WATCHER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace vorn {

// Operations of a file-system event; a set is a bitwise or of them.
enum FsOp : uint32_t {
  kOpCreate = 1u << 0,
  kOpWrite = 1u << 1,
  kOpRemove = 1u << 2,
  kOpRename = 1u << 3,
  kOpChmod = 1u << 4,
};

// The text form of an operation set: "CREATE", "REMOVE", "WRITE", "RENAME",
// "CHMOD" in that order joined by "|", or "[no events]" for an empty set.
std::string FsOpText(uint32_t ops);

struct FsEvent {
  std::string path;  // "<watched path>/<name>", or the watched path alone
  uint32_t ops = 0;  // FsOp bits
  // Set when this event ends the watch on the directory `path`, to why:
  // "deleted", "moved", "unmounted" (its file system went away) or "watch
  // removed" (the kernel dropped the watch unasked). Nothing more is reported
  // for that directory afterwards. Null for every other event.
  const char* lost = nullptr;
};

// Attached to the error that reports an overflow of the kernel's event queue
// (find it with Error::Find<InotifyOverflow>()): events were dropped, so the
// owner cannot know from events alone which files changed meanwhile.
struct InotifyOverflow : ErrorDetail {};

// One record of an inotify read buffer, before it is tied to a watch.
struct RawInotifyEvent {
  int wd = 0;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // up to the first NUL; empty for the watch itself
};

// Parses the record at the start of buf. On success stores it in *out and
// returns the record's full size (header plus name field); returns 0 when buf
// does not hold a complete record (a truncated header or name field). Pure.
size_t ParseInotifyRecord(std::string_view buf, RawInotifyEvent* out);

// Parses a whole buffer. Stops at the first incomplete record and reports it
// as an error; the records before it are kept in *out. Pure.
Error ParseInotifyBuffer(std::string_view buf,
                         std::vector<RawInotifyEvent>* out);

// The operation set that a kernel event mask yields (0 when it yields none).
uint32_t FsOpsFromMask(uint32_t mask);

class InotifyWatcher {
 public:
  // State of a queue when something is taken from it.
  enum class Take { kReady, kEmpty, kClosed };

  static Result<std::unique_ptr<InotifyWatcher>> Create();
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Starts a non-recursive watch on the directory `path`; events name it as
  // given here. Fails with the system's reason ("watch /x: no such file or
  // directory", "...: not a directory", "...: no space left on device" for the
  // kernel's watch limit).
  Error Add(const std::string& path);

  // The descriptor to poll for POLLIN; -1 once closed.
  int fd() const { return fd_.get(); }

  // Reads one batch from the kernel when the read buffer is used up.
  // Non-blocking. A read failure goes to the error queue; after
  // kMaxReadFailures failures in a row the watcher closes itself.
  void Fill();

  // Takes the next event. An event naming a watch that has gone is skipped.
  // The end of a watch is an event too (see FsEvent::lost), with no
  // operations when the kernel gave none (an unmount).
  Take TakeEvent(FsEvent* event);
  // Takes the next error (an overflow of the kernel's queue, a read failure).
  Take TakeError(Error* error);

  // True while something already read waits to be taken: bytes in the read
  // buffer or an error.
  bool HasPending() const { return HasBuffered() || !errors_.empty(); }

  // Stops watching; afterwards both queues report kClosed. Idempotent.
  void Close();

  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr int kMaxReadFailures = 16;

 private:
  explicit InotifyWatcher(UniqueFd fd);
  bool HasBuffered() const { return pos_ < len_; }

  UniqueFd fd_;
  std::map<int, std::string> paths_;  // watch descriptor -> watched path
  std::deque<Error> errors_;
  std::unique_ptr<char[]> buf_;  // kBufferSize bytes, aligned for the records
  size_t pos_ = 0;
  size_t len_ = 0;
  int read_failures_ = 0;
};

}  // namespace vorn

#endif  // VORN_DAEMON_INOTIFY_WATCHER_H_
