#include "daemon/inotify_watcher.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace vorn {

namespace {

// The eight event bits asked for on every watched directory.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                IN_MOVE_SELF | IN_ATTRIB;

constexpr size_t kHeaderSize = sizeof(struct inotify_event);

}  // namespace

std::string FsOpText(uint32_t ops) {
  static const struct {
    uint32_t op;
    const char* name;
  } kNames[] = {{kOpCreate, "CREATE"},
                {kOpRemove, "REMOVE"},
                {kOpWrite, "WRITE"},
                {kOpRename, "RENAME"},
                {kOpChmod, "CHMOD"}};
  std::string text;
  for (const auto& n : kNames) {
    if ((ops & n.op) == 0) continue;
    if (!text.empty()) text += '|';
    text += n.name;
  }
  return text.empty() ? "[no events]" : text;
}

uint32_t FsOpsFromMask(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

size_t ParseInotifyRecord(std::string_view buf, RawInotifyEvent* out) {
  if (buf.size() < kHeaderSize) return 0;
  struct inotify_event header;
  // memcpy: the caller's buffer need not be aligned (the fuzzer's is not).
  std::memcpy(&header, buf.data(), kHeaderSize);
  if (header.len > buf.size() - kHeaderSize) return 0;
  const char* name = buf.data() + kHeaderSize;
  // The name field is padded with NULs up to an aligned length.
  out->wd = header.wd;
  out->mask = header.mask;
  out->cookie = header.cookie;
  out->name.assign(name, strnlen(name, header.len));
  return kHeaderSize + header.len;
}

Error ParseInotifyBuffer(std::string_view buf,
                         std::vector<RawInotifyEvent>* out) {
  while (!buf.empty()) {
    RawInotifyEvent ev;
    size_t n = ParseInotifyRecord(buf, &ev);
    if (n == 0) {
      return Error("inotify: truncated event record (" +
                   std::to_string(buf.size()) + " bytes left)");
    }
    out->push_back(std::move(ev));
    buf.remove_prefix(n);
  }
  return Error();
}

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::Create() {
  UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (fd.get() < 0) return Error("inotify_init1: " + ErrnoText(errno));
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(fd)));
}

InotifyWatcher::InotifyWatcher(UniqueFd fd)
    : fd_(std::move(fd)), buf_(new char[kBufferSize]) {}

InotifyWatcher::~InotifyWatcher() { Close(); }

Error InotifyWatcher::Add(const std::string& path) {
  if (fd_.get() < 0) return Error("watch " + path + ": watcher is closed");
  int wd = inotify_add_watch(fd_.get(), path.c_str(), kWatchMask | IN_ONLYDIR);
  if (wd < 0) return Error::FromErrno("watch", path, errno);
  paths_.emplace(wd, path);  // the same directory twice keeps its first name
  return Error();
}

void InotifyWatcher::Fill() {
  if (fd_.get() < 0 || HasBuffered()) return;
  pos_ = len_ = 0;
  ssize_t n = read(fd_.get(), buf_.get(), kBufferSize);
  if (n > 0) {
    len_ = static_cast<size_t>(n);
    read_failures_ = 0;
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  errors_.push_back(n == 0 ? Error("read inotify: end of file")
                           : Error::FromErrno("read", "inotify", errno));
  // A failure that repeats on every wake-up would flood the log; after a run
  // of them the watcher gives up, which ends the daemon so that the service
  // manager starts it afresh.
  if (++read_failures_ >= kMaxReadFailures) {
    errors_.push_back(Error("inotify: giving up after " +
                            std::to_string(read_failures_) +
                            " read failures in a row"));
    fd_ = UniqueFd();
    paths_.clear();
  }
}

InotifyWatcher::Take InotifyWatcher::TakeEvent(FsEvent* event) {
  while (fd_.get() >= 0 && HasBuffered()) {
    RawInotifyEvent raw;
    size_t n = ParseInotifyRecord(
        std::string_view(buf_.get() + pos_, len_ - pos_), &raw);
    if (n == 0) {
      errors_.push_back(Error("inotify: truncated event record"));
      pos_ = len_;
      break;
    }
    pos_ += n;
    if (raw.mask & IN_Q_OVERFLOW) {
      errors_.push_back(Error("inotify: event queue overflow, events lost",
                              std::make_shared<InotifyOverflow>()));
      continue;
    }
    auto it = paths_.find(raw.wd);
    if (it == paths_.end()) continue;  // its watch has gone
    uint32_t ops = FsOpsFromMask(raw.mask);
    const char* lost = nullptr;
    if (raw.mask & IN_DELETE_SELF) {
      lost = "deleted";
    } else if (raw.mask & IN_MOVE_SELF) {
      // The kernel would go on reporting the moved directory under its old
      // name; drop the watch so the directory is no longer watched.
      inotify_rm_watch(fd_.get(), raw.wd);
      lost = "moved";
    } else if (raw.mask & IN_UNMOUNT) {
      lost = "unmounted";
    } else if (raw.mask & IN_IGNORED) {
      // Every watch this watcher ends itself is forgotten before its
      // IN_IGNORED arrives, so this one was taken away by someone else.
      lost = "watch removed";
    }
    if (ops == 0 && lost == nullptr) continue;
    event->path = it->second;
    if (!raw.name.empty()) {
      event->path += '/';
      event->path += raw.name;
    }
    event->ops = ops;
    event->lost = lost;
    // The IN_IGNORED that follows a self event names a forgotten watch and
    // is skipped above.
    if (lost != nullptr) paths_.erase(it);
    return Take::kReady;
  }
  return fd_.get() < 0 ? Take::kClosed : Take::kEmpty;
}

InotifyWatcher::Take InotifyWatcher::TakeError(Error* error) {
  if (!errors_.empty()) {
    *error = errors_.front();
    errors_.pop_front();
    return Take::kReady;
  }
  return fd_.get() < 0 ? Take::kClosed : Take::kEmpty;
}

void InotifyWatcher::Close() {
  fd_ = UniqueFd();
  paths_.clear();
  errors_.clear();
  pos_ = len_ = 0;
}

}  // namespace vorn
