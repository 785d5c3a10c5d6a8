// The watch daemon: the long-running mode behind the `daemon` command.
//
// RunDaemon owns everything that lives while the daemon runs: the logger, the
// configuration, the signal capture, the delivery journal (when state_dir is
// set), the upload engine, the directory watches and the inotify watcher.
//
// The route of one file, thread by thread (src/README.md has the map):
//   main thread   the InotifyWatcher reads a batch of events; RunEventLoop
//                 hands each to its directory's Debouncer.
//   timer thread  after two quiet seconds the TimerService fires the
//                 debouncer's action, which submits an upload task to the
//                 Uploader and returns.
//   disk workers  when the task gets one of the engine's slots, a worker
//                 opens and measures the file and maps the JSON or frames
//                 the PDF form (its bytes are read while they are sent).
//   engine thread the HttpEngine sends the POST over libcurl and judges the
//                 answer: done, a timed pause before the next attempt, or,
//                 after the fifth, a quarantine copy made by a worker.
//   journal       the outcome listener queues delivered and given-up files
//                 for the DeliveryJournal's writer thread.
#ifndef VORN_DAEMON_DAEMON_H_
#define VORN_DAEMON_DAEMON_H_

#include <chrono>
#include <memory>
#include <vector>

#include "config/config_file.h"
#include "daemon/debouncer.h"
#include "daemon/inotify_watcher.h"
#include "daemon/pending_files.h"
#include "daemon/rounds.h"
#include "daemon/service_notify.h"
#include "daemon/signals.h"
#include "daemon/status_file.h"
#include "journal/delivery_journal.h"
#include "upload/uploader.h"

namespace vorn {

// Action of the `daemon` command. Call it on the main thread before any other
// thread has started. It ends the process itself: status 1 on a start-up
// failure or once a watched directory is no longer watched (so that the
// service manager starts it again and the new start watches the path afresh),
// status 0 when the event loop has ended otherwise (the upload engine and the
// timer thread are not torn down by static destructors while they may still
// hold work).
void RunDaemon();

// The pieces of RunDaemon, exposed for tests.

// The durations a daemon runs with. A start reads them once from
// base/globals, which the program sets and a test build may shorten.
struct DaemonDurations {
  std::chrono::nanoseconds debounce;  // the quiet time a file needs
  RoundScheduler::Durations rounds;
  std::chrono::nanoseconds status_interval;  // between writes of status.json
};

// What a daemon keeps when state_dir is set, in the order it is built: the
// journal, the files pending, the status file (told of every change of the
// pending files; its last delivery and failure restored from the file a
// previous daemon left) and the rounds, which record refusals with the
// credential token of cfg's key and address. start_round starts a round; it may
// use parts built after these (the uploader, the watches), since no round
// starts before an upload task has ended or Resume is called.
// Ownership: lives until the process ends, since the upload engine's listener
// and the timer thread use its parts until then.
struct JournalParts {
  JournalParts(DeliveryJournal::Opened opened, const Config& cfg,
               TimerService* timers, const DaemonDurations& durations,
               RoundScheduler::StartRound start_round);
  JournalParts(const JournalParts&) = delete;
  JournalParts& operator=(const JournalParts&) = delete;

  const std::unique_ptr<DeliveryJournal> journal;
  const bool existed;  // false: a first start, with a new journal
  PendingFiles pending;
  StatusFile status;
  RoundScheduler rounds;
};

// The JSON watch, then the PDF watch when cfg.pdf_dir is not "", whose
// debouncers wait debounce on timers. The handlers keep a reference to
// uploader and a copy of the target address and key; with pending, they mark
// each path they hand to the uploader as started; with rounds, a round
// waiting for that path gives way to the new task.
std::vector<DirWatch> BuildDirWatches(const Config& cfg,
                                      std::shared_ptr<Uploader> uploader,
                                      TimerService* timers,
                                      std::chrono::nanoseconds debounce,
                                      PendingFiles* pending = nullptr,
                                      RoundScheduler* rounds = nullptr);

// The upload engine's listener when a journal is kept: delivered and given-up
// files are recorded with the identity their last attempt read; a cancelled
// upload (or one that never opened its file) is not recorded, so the next
// start sends it again. journal must outlive the engine. Any thread.
OutcomeListener JournalListener(DeliveryJournal* journal);

// The daemon's listener when a journal is kept: a given-up or refused file
// goes to the rounds (which record it), anything else to JournalListener; a
// delivery tells the rounds that the API answers again; then the path's task
// ends in the pending files, and the status file learns of the change.
// parts must outlive the engine. Any thread.
OutcomeListener DaemonListener(JournalParts* parts);

// Starts round `round` of path (UploadNewRound) as a file of the watch of its
// directory, to cfg's address with cfg's key. A path of no watched directory
// (one a journal recorded under an earlier configuration) goes as a PDF.
void StartRoundInWatch(const Config& cfg, const std::vector<DirWatch>& watches,
                       Uploader& uploader, const std::string& path, int round);

// Brings the journal and the watched directories together once the watches
// are in place. A new journal (existed false) records every file present as
// seen, writes one record with the count (a WARN with a hint when there are
// any, else INFO) and is flushed; otherwise each
// file the journal does not show finished gets one INFO record and is handed
// to its watch's debouncer as if it had just been written. Errors name the
// directory or the journal. Event-loop thread only, before the loop runs.
Error StartFromJournal(DeliveryJournal& journal, bool existed,
                       const std::vector<DirWatch>& watches,
                       PendingFiles* pending = nullptr);

// The catch-up of a start that found its journal: each file of the watched
// directories that the journal does not show finished and that is not
// pending (settling, uploading or waiting for a round) gets one INFO record
// and is handed to its debouncer (and marked seen). Returns how many.
// Event-loop thread.
Result<size_t> CatchUpFromJournal(const DeliveryJournal& journal,
                                  const std::vector<DirWatch>& watches,
                                  PendingFiles* pending);

// Writes "File watcher started" with one "dir" attribute per watch.
void LogWatchedDirs(const std::vector<DirWatch>& watches);

// How the event loop ended.
enum class LoopEnd {
  kDrained,    // a signal: every upload task has finished
  kAbrupt,     // a watcher queue closed
  kWatchLost,  // a watched directory is no longer watched (deleted, moved,
               // unmounted, its watch removed); the uploads are drained and
               // RunDaemon exits with 1
};

// Runs until a signal arrives on signals (then logs, releases the capture,
// cancels and waits for the uploads), a watched directory is no longer
// watched (then writes an ERROR record naming it, cancels and waits for the
// uploads, so that each ends with its record) or a
// watcher queue closes (then returns at once). When the kernel's event queue
// overflows, a journal (when given) makes up for the lost events with
// CatchUpFromJournal at once; without one, the ERROR record says that files
// were missed. Each create or write event of a watched extension marks its
// path seen in pending (when given). With a journal and pending, a
// metadata-only event (a touch) of a file of a watched extension that is not
// on its way and that the journal does not show delivered is handed to the
// debouncer as a write; a touched delivered file is recorded delivered in
// its new version. With a notifier, the loop feeds its
// watchdog on every turn and tells it when a stop begins. Event-loop thread
// only.
LoopEnd RunEventLoop(SignalCapture& signals, InotifyWatcher& watcher,
                     const std::vector<DirWatch>& watches, Uploader& uploader,
                     DeliveryJournal* journal = nullptr,
                     PendingFiles* pending = nullptr,
                     ServiceNotifier* notifier = nullptr);

}  // namespace vorn

#endif  // VORN_DAEMON_DAEMON_H_
