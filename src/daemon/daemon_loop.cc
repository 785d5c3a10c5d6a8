// The event loop and the watches it feeds. Kept apart from RunDaemon's
// start-up so that tests can drive the loop with their own upload engine.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>

#include <optional>

#include "base/globals.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "daemon/daemon.h"
#include "journal/dir_listing.h"

namespace vorn {

namespace {

// Starts one upload task of path as a file of kind.
void StartUpload(Uploader& uploader, const WatchKind& kind,
                 const std::string& path, const std::string& target,
                 const std::string& key) {
  if (kind.pdf) {
    uploader.UploadPDF(path, target, key);
  } else {
    uploader.UploadJSON(path, target, key);
  }
}

// A handler that starts one upload task for each settled path of kind.
Debouncer::Handler UploadHandler(std::shared_ptr<Uploader> uploader,
                                 const WatchKind& kind, const Config& cfg,
                                 PendingFiles* pending,
                                 RoundScheduler* rounds) {
  return [uploader = std::move(uploader), kind,
          target = cfg.api_url + kind.endpoint, key = cfg.api_key, pending,
          rounds](const std::string& path) {
    if (rounds != nullptr) rounds->NewVersion(path);
    if (pending != nullptr) pending->Started(path);
    StartUpload(*uploader, kind, path, target, key);
  };
}

}  // namespace

std::vector<DirWatch> BuildDirWatches(const Config& cfg,
                                      std::shared_ptr<Uploader> uploader,
                                      TimerService* timers,
                                      std::chrono::nanoseconds debounce,
                                      PendingFiles* pending,
                                      RoundScheduler* rounds) {
  std::vector<DirWatch> watches;
  auto add = [&](const std::string& dir, const WatchKind& kind) {
    watches.push_back(NewDirWatch(
        dir, kind, debounce,
        UploadHandler(uploader, kind, cfg, pending, rounds), timers));
  };
  add(cfg.json_dir, kJsonFiles);
  // Only the empty text means "no PDF directory"; blanks are a name.
  if (cfg.pdf_dir != "") add(cfg.pdf_dir, kPdfFiles);
  return watches;
}

OutcomeListener JournalListener(DeliveryJournal* journal) {
  return
      [journal](const std::string& path, const std::optional<FileIdentity>& id,
                UploadOutcome outcome) {
        // Without an identity no attempt read the file, so there is no version
        // to call finished; the next start looks at it again.
        if (!id) return;
        if (outcome == UploadOutcome::kDelivered) {
          journal->Record(path, *id, DeliveryJournal::Outcome::kDelivered);
        } else if (outcome == UploadOutcome::kGivenUp ||
                   outcome == UploadOutcome::kGivenUpTransient ||
                   outcome == UploadOutcome::kRefused) {
          journal->Record(path, *id, DeliveryJournal::Outcome::kGivenUp);
        }
      };
}

OutcomeListener DaemonListener(JournalParts* parts) {
  OutcomeListener record = JournalListener(parts->journal.get());
  return [record, parts](const std::string& path,
                         const std::optional<FileIdentity>& id,
                         UploadOutcome outcome) {
    RoundScheduler& rounds = parts->rounds;
    // The journal first: a catch-up that no longer finds the file pending
    // finds it finished.
    bool waiting = false;
    bool given_up = outcome == UploadOutcome::kGivenUp ||
                    outcome == UploadOutcome::kGivenUpTransient ||
                    outcome == UploadOutcome::kRefused;
    if (id && outcome == UploadOutcome::kRefused) {
      rounds.Refused(path, *id);
    } else if (id && given_up) {
      waiting = rounds.GivenUp(path, *id,
                               outcome == UploadOutcome::kGivenUpTransient);
    } else if (given_up) {
      rounds.Abandon(path);
    } else {
      if (id && outcome == UploadOutcome::kDelivered) {
        rounds.Delivered(path, *id);
      }
      record(path, id, outcome);
    }
    // The API answers again: what waits for it need not wait any longer.
    if (outcome == UploadOutcome::kDelivered) rounds.Answered();
    parts->pending.Ended(path, waiting);
    if (outcome == UploadOutcome::kDelivered) {
      parts->status.Delivered();
    } else {
      parts->status.Changed();
    }
  };
}

void StartRoundInWatch(const Config& cfg, const std::vector<DirWatch>& watches,
                       Uploader& uploader, const std::string& path, int round) {
  const std::string dir = DirName(path);
  WatchKind kind = kPdfFiles;
  for (const DirWatch& w : watches) {
    if (w.clean_path == dir) kind = w.kind;
  }
  uploader.UploadNewRound(path, cfg.api_url + kind.endpoint, cfg.api_key,
                          kind.pdf, round);
}

Error StartFromJournal(DeliveryJournal& journal, bool existed,
                       const std::vector<DirWatch>& watches,
                       PendingFiles* pending) {
  if (!existed) {
    size_t total = 0;
    for (const DirWatch& w : watches) {
      Result<size_t> n =
          RecordBaseline(journal, w.clean_path, w.kind.extension);
      if (!n.ok()) return n.error();
      total += *n;
    }
    // Only now does the journal take its name: a crash before this point
    // means another first start, never a flood of old files.
    if (Error err = journal.Flush(); !err.ok()) return err;
    // Files present when the journal was lost may never have been sent: the
    // operator learns how many, and how to send them.
    std::vector<Attr> attrs = {Int("files", static_cast<int64_t>(total))};
    if (total > 0) {
      attrs.push_back(
          Str("hint", "to upload any of them, touch it (touch FILE)"));
    }
    logger->Log(total > 0 ? Level::kWarn : Level::kInfo,
                "Delivery journal started; files already present are not "
                "uploaded",
                attrs);
    return Error();
  }
  Result<size_t> n = CatchUpFromJournal(journal, watches, pending);
  return n.ok() ? Error() : n.error();
}

Result<size_t> CatchUpFromJournal(const DeliveryJournal& journal,
                                  const std::vector<DirWatch>& watches,
                                  PendingFiles* pending) {
  size_t total = 0;
  for (const DirWatch& w : watches) {
    Result<std::vector<FoundFile>> files =
        FilesToCatchUp(journal, w.clean_path, w.kind.extension);
    if (!files.ok()) return files.error();
    LogBatch batch(logger);
    for (const FoundFile& f : *files) {
      // A file already on its way gets no second task. One that finished
      // while the directory was listed left the pending set after the
      // journal recorded it, so asking the journal again after the set
      // closes that gap.
      if (pending != nullptr && pending->Contains(f.path)) continue;
      if (journal.HasRecord(f.id)) continue;
      logger->Info("Catching up on file", {Str("file", f.path)});
      if (pending != nullptr) {
        pending->Seen(f.path);
        // Waiting since it was written, perhaps while no daemon ran.
        pending->SeenBy(f.path, f.id.mtime_ns);
      }
      FsEvent ev;
      ev.path = f.path;
      ev.ops = kOpCreate;
      w.debouncer->Handle(ev);
      ++total;
    }
  }
  return total;
}

void LogWatchedDirs(const std::vector<DirWatch>& watches) {
  std::vector<Attr> dirs;
  for (const DirWatch& w : watches) dirs.push_back(Str("dir", w.clean_path));
  logger->Log(Level::kInfo, "File watcher started", dirs);
}

namespace {

// A change of path's metadata only (a touch): true when it asks for an
// upload, that is when the file is a regular one that is not on its way
// already and that the journal does not show delivered. A delivered file
// whose times changed holds the bytes that were delivered (a change of its
// contents comes with a write event): that version is recorded delivered
// too, so that a later start does not send it either.
bool TouchAsksForUpload(DeliveryJournal& journal, const PendingFiles& pending,
                        const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (pending.Busy(path)) return false;
  const FileIdentity id = IdentityFromStat(st);
  if (!journal.ShowsDelivered(id)) return true;
  if (!journal.HasRecord(id)) {
    journal.Record(path, id, DeliveryJournal::Outcome::kDelivered);
  }
  return false;
}

void DispatchEvent(const std::vector<DirWatch>& watches, const FsEvent& ev,
                   DeliveryJournal* journal, PendingFiles* pending) {
  std::string dir = DirName(ev.path);
  // A file written in many small steps gives one record per operation in
  // each quiet period, not one per step: a burst would flood the journal.
  auto record = [&ev] {
    logger->Info("File event detected",
                 {Str("file", ev.path), Str("operation", FsOpText(ev.ops))});
  };
  for (const DirWatch& w : watches) {
    if (w.clean_path != dir) continue;
    bool ours = ToLowerASCII(FileExtension(ev.path)) == w.kind.extension;
    if (pending != nullptr && (ev.ops & (kOpCreate | kOpWrite)) != 0 && ours) {
      pending->Seen(ev.path);
    }
    // With a journal, a touch is how an operator asks for a file that was
    // not delivered (waiting, given up, refused, or in the baseline of a
    // first start) to be sent now. It settles like a write.
    if (journal != nullptr && pending != nullptr && ours &&
        ev.ops == kOpChmod && TouchAsksForUpload(*journal, *pending, ev.path)) {
      logger->Info("File touched; it will be uploaded", {Str("file", ev.path)});
      pending->Seen(ev.path);
      FsEvent write = ev;
      write.ops = kOpWrite;
      if (w.debouncer->Handle(write)) record();
      return;
    }
    if (w.debouncer->Handle(ev)) record();
    return;
  }
  record();
}

// The kernel dropped events: files may have been written that no event
// announced. With a journal, they are found the way a start finds them.
void EventsLost(const Error& err, const std::vector<DirWatch>& watches,
                const DeliveryJournal* journal, PendingFiles* pending) {
  if (journal == nullptr) {
    logger->Error("Watcher error",
                  {Str("error", err.text()),
                   Str("hint",
                       "files written meanwhile are not uploaded; set "
                       "state_dir to have them found and uploaded")});
    return;
  }
  logger->Warn("Watcher error",
               {Str("error", err.text()),
                Str("action", "catching up from the delivery journal")});
  Result<size_t> n = CatchUpFromJournal(*journal, watches, pending);
  if (!n.ok()) {
    logger->Error("Failed to catch up from delivery journal",
                  {Str("error", n.error().text())});
    return;
  }
  logger->Info("Caught up after lost file events",
               {Int("files", static_cast<int64_t>(*n))});
}

}  // namespace

LoopEnd RunEventLoop(SignalCapture& signals, InotifyWatcher& watcher,
                     const std::vector<DirWatch>& watches, Uploader& uploader,
                     DeliveryJournal* journal, PendingFiles* pending,
                     ServiceNotifier* notifier) {
  // The records of one batch of events go out together, before the loop
  // sleeps again.
  LogBatch batch;
  for (;;) {
    // A failed ping is not reported: the missing pings already make the
    // service manager act.
    if (notifier != nullptr) (void)notifier->PingIfDue();
    struct pollfd fds[2] = {{signals.fd(), POLLIN, 0},
                            {watcher.fd(), POLLIN, 0}};
    // With something already read, or a closed watcher, only look; else
    // block until the next watchdog ping is due (for ever without one).
    int timeout = watcher.HasPending() || watcher.fd() < 0 ? 0
                  : notifier != nullptr ? notifier->PollTimeout()
                                        : -1;
    if (timeout != 0) batch.Close();
    if (poll(fds, 2, timeout) < 0) {
      int err = errno;
      if (err != EINTR) {
        logger->Error("Watcher error",
                      {Str("error", "poll: " + ErrnoText(err))});
      }
      continue;
    }
    if ((fds[0].revents & POLLIN) && signals.Take() != 0) {
      batch.Close();  // the drain below may take long
      logger->Info("Shutdown signal received. Gracefully shutting down...");
      if (notifier != nullptr) (void)notifier->Stopping();
      signals.Release();
      uploader.Cancel();
      uploader.Wait();
      logger->Info("All uploads finished. Exiting.");
      return LoopEnd::kDrained;
    }
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!batch.is_open()) batch.Open(logger);
      watcher.Fill();
    }

    Error err;
    for (;;) {
      InotifyWatcher::Take t = watcher.TakeError(&err);
      if (t == InotifyWatcher::Take::kClosed) return LoopEnd::kAbrupt;
      if (t == InotifyWatcher::Take::kEmpty) break;
      if (err.Find<InotifyOverflow>() != nullptr) {
        EventsLost(err, watches, journal, pending);
        continue;
      }
      logger->Error("Watcher error", {Str("error", err.text())});
    }
    FsEvent ev;
    InotifyWatcher::Take t = watcher.TakeEvent(&ev);
    if (t == InotifyWatcher::Take::kClosed) return LoopEnd::kAbrupt;
    if (t == InotifyWatcher::Take::kEmpty) continue;
    // A daemon that watches nothing would look alive and deliver nothing.
    // Ending it lets the service manager start it again, and the new start
    // watches whatever is at the configured path by then. Deleting a file
    // inside a watched directory is an ordinary event that the debouncer
    // ignores.
    if (ev.lost != nullptr) {
      logger->Error("Watched directory is no longer watched",
                    {Str("dir", ev.path), Str("reason", ev.lost)});
      // Uploads of the other directory are under way: each still ends with
      // its record (cancelled), so none disappears with the process.
      batch.Close();  // the drain below may take long
      if (notifier != nullptr) (void)notifier->Stopping();
      uploader.Cancel();
      uploader.Wait();
      return LoopEnd::kWatchLost;
    }
    DispatchEvent(watches, ev, journal, pending);
  }
}

}  // namespace vorn
