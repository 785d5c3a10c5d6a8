/*
 * Turns a burst of file events into one handler call per path, made once the path has been quiet
 * for the delay. Handle keeps an entry with a timer for each path and restarts the timer on
 * further creates and writes; when it runs out, Fire calls the handler and then drops the entry.
 * The mutex guards the entries but is not held during the handler.
 */
#include "daemon/debouncer.h"

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace vorn {

Debouncer::Debouncer(std::chrono::nanoseconds delay, Handler handler,
                     TimerService* service)
    : delay_(delay), handler_(std::move(handler)), service_(service) {}

// Handle takes a weak reference to the object itself, which works only if a shared_ptr owns it;
// otherwise no timer would ever fire.
std::shared_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        TimerService* service) {
  return std::make_shared<Debouncer>(delay, std::move(handler), service);
}

// Returns whether the event brings an operation not yet seen in this quiet period: CREATE, WRITE,
// WRITE gives true, true, false. Other operations neither start nor extend a timer.
bool Debouncer::Handle(const FsEvent& event) {
  MutexLock lock(mu_);
  auto it = timers_.find(event.path);
  bool news = it == timers_.end() || (event.ops & ~it->second.seen_ops) != 0;
  if (it != timers_.end()) it->second.seen_ops |= event.ops;
  if ((event.ops & (kOpCreate | kOpWrite)) == 0) return news;
  if (it != timers_.end()) {
    service_->Reset(it->second.timer, delay_);
    logger->Debug("Debouncer: reset timer", {Str("file", event.path)});
    return news;
  }
  logger->Debug("Debouncer: new timer", {Str("file", event.path)});
  std::weak_ptr<Debouncer> self = weak_from_this();
  // The lock is still held, so a timer that runs out at once waits in Fire until its entry exists.
  timers_.emplace(event.path,
                  Entry{service_->Start(delay_,
                                        [self, path = event.path] {
                                          if (auto d = self.lock()) {
                                            d->Fire(path);
                                          }
                                        }),
                        event.ops});
  return news;
}

void Debouncer::Fire(const std::string& path) {
  {
    // The quiet period is over: an event from now on opens the next one.
    MutexLock lock(mu_);
    auto it = timers_.find(path);
    if (it != timers_.end()) it->second.seen_ops = 0;
  }
  logger->Info("Debouncer: event triggered", {Str("file", path)});
  // Called unlocked, so a slow handler does not hold up Handle for other paths.
  handler_(path);
  MutexLock lock(mu_);
  timers_.erase(path);
}

// Includes a path whose handler is still running.
size_t Debouncer::Pending() {
  MutexLock lock(mu_);
  return timers_.size();
}

DirWatch NewDirWatch(const std::string& dir, const WatchKind& kind,
                     std::chrono::nanoseconds delay, Debouncer::Handler handler,
                     TimerService* service) {
  auto filter = [ext = std::string(kind.extension),
                 handler = std::move(handler)](const std::string& path) {
    // Only the path is lowercased, so kind.extension must be lowercase already.
    if (ToLowerASCII(FileExtension(path)) == ext) {
      handler(path);
      return;
    }
    logger->Debug("Watcher: ignoring file with unexpected extension",
                  {Str("file", path), Str("expected_ext", ext)});
  };
  return DirWatch{CleanPath(dir), kind,
                  NewDebouncer(delay, std::move(filter), service)};
}

}  // namespace vorn
