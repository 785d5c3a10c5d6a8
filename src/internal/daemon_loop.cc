// The event loop and the watches it feeds. Kept apart from RunDaemon's
// start-up so that tests can drive the loop with their own upload engine.
#include <errno.h>
#include <poll.h>

#include <optional>

#include "internal/daemon.h"
#include "platform/log.h"
#include "platform/path.h"

namespace vorn {

namespace {

using UploadFn = void (Uploader::*)(const std::string&, const std::string&,
                                    const std::string&);

// A handler that starts one upload task for each settled path.
Debouncer::Handler uploadHandler(std::shared_ptr<Uploader> uploader,
                                 UploadFn upload, std::string target,
                                 std::string key) {
  return [uploader = std::move(uploader), upload, target = std::move(target),
          key = std::move(key)](const std::string& path) {
    ((*uploader).*upload)(path, target, key);
  };
}

}  // namespace

std::vector<dirWatch> buildDirWatches(const Config& cfg,
                                      std::shared_ptr<Uploader> uploader,
                                      TimerService* timers) {
  std::vector<dirWatch> watches;
  watches.push_back(newDirWatch(
      cfg.JsonDir, ".json",
      uploadHandler(uploader, &Uploader::UploadJSON,
                    cfg.ApiUrl + "/api/incident/generic", cfg.ApiKey),
      timers));
  // Only the empty text means "no PDF directory"; blanks are a name.
  if (cfg.PdfDir != "") {
    watches.push_back(
        newDirWatch(cfg.PdfDir, ".pdf",
                    uploadHandler(uploader, &Uploader::UploadPDF,
                                  cfg.ApiUrl + "/api/inicdent/pdf", cfg.ApiKey),
                    timers));
  }
  return watches;
}

const char* watchedExtension(size_t i) { return i == 0 ? ".json" : ".pdf"; }

OutcomeListener journalListener(DeliveryJournal* journal) {
  return
      [journal](const std::string& path, const std::optional<FileIdentity>& id,
                UploadOutcome outcome) {
        // Without an identity no attempt read the file, so there is no version
        // to call finished; the next start looks at it again.
        if (!id) return;
        if (outcome == UploadOutcome::kDelivered) {
          journal->Record(path, *id, DeliveryJournal::Outcome::kDelivered);
        } else if (outcome == UploadOutcome::kGivenUp) {
          journal->Record(path, *id, DeliveryJournal::Outcome::kGivenUp);
        }
      };
}

Error startFromJournal(DeliveryJournal& journal, bool existed,
                       const std::vector<dirWatch>& watches) {
  if (!existed) {
    size_t total = 0;
    for (size_t i = 0; i < watches.size(); ++i) {
      Result<size_t> n =
          RecordBaseline(journal, watches[i].cleanPath, watchedExtension(i));
      if (!n.ok()) return n.error();
      total += *n;
    }
    // Only now does the journal take its name: a crash before this point
    // means another first start, never a flood of old files.
    if (Error err = journal.Flush()) return err;
    logger->Info(
        "Delivery journal started; files already present are not uploaded",
        {Int("files", static_cast<int64_t>(total))});
    return Error();
  }
  for (size_t i = 0; i < watches.size(); ++i) {
    Result<std::vector<FoundFile>> files =
        FilesToCatchUp(journal, watches[i].cleanPath, watchedExtension(i));
    if (!files.ok()) return files.error();
    LogBatch batch(logger);
    for (const FoundFile& f : *files) {
      logger->Info("Catching up on file", {Str("file", f.path)});
      FsEvent ev;
      ev.path = f.path;
      ev.ops = kOpCreate;
      watches[i].debouncer->Handle(ev);
    }
  }
  return Error();
}

void logWatchedDirs(const std::vector<dirWatch>& watches) {
  std::vector<Attr> dirs;
  for (const dirWatch& w : watches) dirs.push_back(Str("dir", w.cleanPath));
  logger->Log(Level::kInfo, "File watcher started", dirs);
}

namespace {

void dispatchEvent(const std::vector<dirWatch>& watches, const FsEvent& ev) {
  std::string dir = DirName(ev.path);
  logger->Info("File event detected",
               {Str("file", ev.path), Str("operation", FsOpText(ev.ops))});
  for (const dirWatch& w : watches) {
    if (w.cleanPath == dir) {
      w.debouncer->Handle(ev);
      return;
    }
  }
}

}  // namespace

LoopEnd runEventLoop(SignalCapture& signals, InotifyWatcher& watcher,
                     const std::vector<dirWatch>& watches, Uploader& uploader) {
  // The records of one batch of events go out together, before the loop
  // sleeps again.
  LogBatch batch;
  for (;;) {
    struct pollfd fds[2] = {{signals.fd(), POLLIN, 0},
                            {watcher.fd(), POLLIN, 0}};
    // With something already read, or a closed watcher, only look.
    int timeout = watcher.HasPending() || watcher.fd() < 0 ? 0 : -1;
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
      return LoopEnd::kWatchLost;
    }
    dispatchEvent(watches, ev);
  }
}

}  // namespace vorn
