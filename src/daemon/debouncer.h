// Debouncer and DirWatch: collapse each burst of file-system events for one
// file into a single handler call, made once the file has been quiet for the
// debouncer's delay.
//
// A Debouncer keeps one timer per path (exactly as the event carried it).
// Create or Write events start the path's timer or reset it; when it fires,
// the fire action logs "Debouncer: event triggered", calls the handler and
// removes the path's entry. A fired timer that is reset before its entry is
// removed runs again. The timers run on the TimerService it is given, so
// fire actions run on the service's thread, apart from the event loop.
//
// Ownership: a Debouncer is held by shared_ptr; its timers hold it only
// weakly, so a timer that fires after the Debouncer is gone does nothing.
// Threads: Handle is called from the event-loop thread; fire actions run
// concurrently on the timer thread. mu_ guards timers_ only and is never held
// while the handler runs.
#ifndef VORN_DAEMON_DEBOUNCER_H_
#define VORN_DAEMON_DEBOUNCER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/globals.h"
#include "base/thread_annotations.h"
#include "base/timer_service.h"
#include "daemon/inotify_watcher.h"

namespace vorn {

class Debouncer : public std::enable_shared_from_this<Debouncer> {
 public:
  using Handler = std::function<void(const std::string& path)>;

  Debouncer(std::chrono::nanoseconds delay, Handler handler,
            TimerService* timers);

  // Starts or resets the timer of event.path when the event holds Create or
  // Write; ignores it otherwise. Returns whether the event is worth a record:
  // true unless every operation it carries was already seen for its path
  // within the path's current quiet period (from the event that armed the
  // timer until the timer fires). An event for a path without a timer is
  // always worth one.
  bool Handle(const FsEvent& event);

  // Number of paths with an entry (for tests).
  size_t Pending();

 private:
  void Fire(const std::string& path) EXCLUDES(mu_);

  const std::chrono::nanoseconds delay_;
  const Handler handler_;
  TimerService* const service_;
  Mutex mu_;
  struct Entry {
    TimerService::TimerHandle timer;
    uint32_t seen_ops;  // the FsOp bits seen since the quiet period began
  };
  std::unordered_map<std::string, Entry> timers_ GUARDED_BY(mu_);
};

// A new Debouncer with an empty table, its timers on service (which must
// outlive it).
std::shared_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        TimerService* service);

// What a watched directory holds: the extension of its files (matched in any
// letter case), the API endpoint they are sent to (appended to api_url) and
// whether they go as a PDF form (else as an incident's JSON body).
struct WatchKind {
  const char* extension;
  const char* endpoint;
  bool pdf;
};
inline constexpr WatchKind kJsonFiles{".json", kJsonEndpoint, false};
inline constexpr WatchKind kPdfFiles{".pdf", kPdfEndpoint, true};

// One watched directory, the kind of files it holds and its debouncer. A
// small value, copied freely.
struct DirWatch {
  std::string clean_path;
  WatchKind kind;
  std::shared_ptr<Debouncer> debouncer;
};

// A watch of dir whose debouncer, on service, waits delay (the quiet time a
// file needs) and then passes each path whose extension is kind's to
// handler. Touches no file system.
DirWatch NewDirWatch(const std::string& dir, const WatchKind& kind,
                     std::chrono::nanoseconds delay, Debouncer::Handler handler,
                     TimerService* service);

}  // namespace vorn

#endif  // VORN_DAEMON_DEBOUNCER_H_
