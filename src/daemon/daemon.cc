#include "daemon/daemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "base/globals.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/validate.h"
#include "daemon/dir_claim.h"
#include "journal/credential_token.h"
#include "service/tls_files.h"
#include "upload/http.h"

namespace vorn {

namespace {

// Ends the process without running static destructors: the timer thread and
// the upload engine may still be running and must not see their globals torn
// down. Records are already written (the logger does not buffer).
[[noreturn]] void ExitDaemon(int status) {
  if (logger != nullptr) logger->Flush();
  std::fflush(nullptr);
  _exit(status);
}

Config LoadValidatedConfig() {
  Config cfg;
  if (Error err = LoadConfig(&cfg); !err.ok()) {
    logger->Error("Failed to load config. Please run 'vorn-connect config'.",
                  {Str("error", err.text())});
    ExitDaemon(1);
  }
  if (Error err = ValidateConfig(cfg); !err.ok()) {
    logger->Error("Invalid config. Please run 'vorn-connect validate'.",
                  {Str("error", err.text())});
    ExitDaemon(1);
  }
  return cfg;
}

// The uploader's durations and its engine's TLS settings. The client
// certificate and key are read here, once, so that no connection reads a
// file; validation has just checked them.
UploaderOptions MustUploaderOptions(const Config& cfg) {
  UploaderOptions options;
  options.limits = ExchangeLimits::Each(upload_timeout);
  options.limits.min_rate = upload_min_rate;
  options.attempt_pause = upload_initial_delay;
  EngineOptions& engine = options.engine;
  if (!IsBlank(cfg.ca_file)) engine.ca_file = cfg.ca_file;
  if (IsBlank(cfg.client_cert)) return options;
  for (auto [key, path, out] :
       {std::tuple{"client_cert", &cfg.client_cert, &engine.client_cert_pem},
        std::tuple{"client_key", &cfg.client_key, &engine.client_key_pem}}) {
    Result<std::string> pem = ReadPemFile(*path);
    if (!pem.ok()) {
      logger->Error("Failed to start uploader",
                    {Str("error", std::string(key) + " is not usable: " +
                                      pem.error().text())});
      ExitDaemon(1);
    }
    *out = std::move(*pem);
  }
  return options;
}

std::unique_ptr<InotifyWatcher> MustRegisterWatcher(
    const std::vector<DirWatch>& watches) {
  auto watcher = InotifyWatcher::Create();
  if (!watcher.ok()) {
    logger->Error("Failed to create file watcher",
                  {Str("error", watcher.error().text())});
    ExitDaemon(1);
  }
  for (const DirWatch& w : watches) {
    if (Error err = (*watcher)->Add(w.clean_path); !err.ok()) {
      logger->Error("Failed to watch directory",
                    {Str("path", w.clean_path), Str("error", err.text())});
      (*watcher)->Close();
      ExitDaemon(1);
    }
  }
  return std::move(*watcher);
}

// The journal and its parts when state_dir is set, else null.
std::unique_ptr<JournalParts> MustOpenJournal(
    const Config& cfg, TimerService* timers, const DaemonDurations& durations,
    RoundScheduler::StartRound start_round) {
  if (IsBlank(cfg.state_dir)) return nullptr;
  auto opened = DeliveryJournal::Open(CleanPath(cfg.state_dir));
  if (!opened.ok()) {
    logger->Error("Failed to open delivery journal",
                  {Str("error", opened.error().text())});
    ExitDaemon(1);
  }
  return std::make_unique<JournalParts>(std::move(*opened), cfg, timers,
                                        durations, std::move(start_round));
}

// Failed attempts as the status file shows them. A stop cuts attempts short;
// that is no failure to show.
FailureListener StatusFailures(StatusFile* status) {
  return [status](const std::string& file, const Error& err) {
    if (err.Find<Canceled>() != nullptr) return;
    status->Failed(file, err.text());
  };
}

// The upload engine; with a journal, its outcomes and failures go to the
// journal's parts.
std::shared_ptr<Uploader> MustStartUploader(const Config& cfg,
                                            JournalParts* parts) {
  UploaderOptions options = MustUploaderOptions(cfg);
  auto made =
      parts == nullptr
          ? Uploader::NewUploader(cfg.quarantine_dir, std::move(options))
          : Uploader::NewUploader(cfg.quarantine_dir, std::move(options),
                                  DaemonListener(parts),
                                  StatusFailures(&parts->status));
  if (!made.ok()) {
    logger->Error("Failed to start uploader",
                  {Str("error", made.error().text())});
    ExitDaemon(1);
  }
  return std::move(*made);
}

// Writes what the journal was told before the process ends; a journal that
// cannot be written makes the exit a failure.
int FlushJournal(DeliveryJournal& journal, int status) {
  if (Error err = journal.Flush(); !err.ok()) {
    logger->Error("Failed to write delivery journal",
                  {Str("error", err.text())});
    return 1;
  }
  return status;
}

// Claims the directories the daemon is about to watch, so that a second
// daemon never uploads the same files; ends the process with status 1 when
// another one holds a claim. The claims last until the process ends.
void MustClaimWatchedDirs(const Config& cfg) {
  std::vector<std::string> dirs{CleanPath(cfg.json_dir)};
  if (cfg.pdf_dir != "") dirs.push_back(CleanPath(cfg.pdf_dir));
  auto claims = ClaimDirs(dirs, kRunDirPath);
  if (claims.ok()) {
    for (const Error& err : claims->unclaimed) {
      logger->Warn("Could not claim watched directory",
                   {Str("error", err.text()),
                    Str("hint",
                        "a second daemon on the same directory is not "
                        "refused")});
    }
    for (UniqueFd& fd : claims->held) (void)fd.release();  // held until exit
    return;
  }
  const DirClaimed* other = claims.error().Find<DirClaimed>();
  std::vector<Attr> attrs{Str("dir", other->dir)};
  if (other->pid > 0) attrs.push_back(Int("pid", other->pid));
  logger->Log(Level::kError,
              "Directory is already watched by another vorn-connect daemon",
              attrs);
  ExitDaemon(1);
}

// The program's durations, read once at start.
DaemonDurations DurationsFromGlobals() {
  DaemonDurations d;
  d.debounce = debounce_duration;
  d.rounds = {round_first_pause, round_max_pause, round_span};
  d.status_interval = status_interval;
  return d;
}

// Captures SIGINT and SIGTERM. Before any thread starts: every thread
// inherits the blocked mask, so the signals are only ever read from the
// descriptor.
std::unique_ptr<SignalCapture> MustCaptureSignals() {
  auto signals = SignalCapture::Start();
  if (!signals.ok()) {
    logger->Error("Failed to capture signals",
                  {Str("error", signals.error().text())});
    ExitDaemon(1);
  }
  return std::move(*signals);
}

// What the daemon runs with, built by the constructor in start-up order; a
// failure ends the process. It is never destroyed: the process ends while it
// is in place, and the upload engine and the timer thread use its parts
// until then.
struct Daemon {
  explicit Daemon(const Config& config)
      : cfg(config),
        durations(DurationsFromGlobals()),
        timers(Clock::Boot()),
        signals(MustCaptureSignals()),
        parts(MustOpenJournal(cfg, &timers, durations,
                              [this](const std::string& path, int round) {
                                StartRoundInWatch(cfg, watches, *uploader, path,
                                                  round);
                              })),
        uploader(MustStartUploader(cfg, parts.get())),
        watches(BuildDirWatches(cfg, uploader, &timers, durations.debounce,
                                parts ? &parts->pending : nullptr,
                                parts ? &parts->rounds : nullptr)),
        watcher(MustRegisterWatcher(watches)) {}

  const Config cfg;
  const DaemonDurations durations;
  // Every debounce, round and status.json timer; on the boot clock, so that
  // a pause of an hour includes a suspend. Its thread starts with the first
  // timer, after the signals are captured.
  TimerService timers;
  const std::unique_ptr<SignalCapture> signals;
  // With a journal, what is on its way is known, so that a catch-up while
  // running never starts a second task for a file, and files given up after
  // a transient failure get new rounds; status.json shows how things stand.
  // Null without state_dir.
  const std::unique_ptr<JournalParts> parts;
  const std::shared_ptr<Uploader> uploader;
  const std::vector<DirWatch> watches;
  const std::unique_ptr<InotifyWatcher> watcher;
};

}  // namespace

JournalParts::JournalParts(DeliveryJournal::Opened opened, const Config& cfg,
                           TimerService* timers,
                           const DaemonDurations& durations,
                           RoundScheduler::StartRound start_round)
    : journal(std::move(opened.journal)),
      existed(opened.existed),
      pending([this] { status.Changed(); }),
      status(CleanPath(cfg.state_dir), journal.get(), &pending, timers,
             durations.status_interval),
      rounds(journal.get(), &pending, timers, std::move(start_round),
             durations.rounds, CredentialToken(cfg.api_url, cfg.api_key)) {
  status.Restore();
}

void RunDaemon() {
  PrepareDaemonProcess();
  // Lives until the process ends. Under journald each record carries its
  // priority, so `journalctl -p` can filter on it.
  logger = new Logger(STDOUT_FILENO, nullptr,
                      IsJournalStream(STDOUT_FILENO, getenv("JOURNAL_STREAM")));
  logger->Info("Starting vorn-connect daemon");
  Config cfg = LoadValidatedConfig();
  MustClaimWatchedDirs(cfg);
  Daemon d(cfg);
  LogWatchedDirs(d.watches);
  JournalParts* parts = d.parts.get();
  if (parts != nullptr) {
    if (Error err = StartFromJournal(*parts->journal, parts->existed, d.watches,
                                     &parts->pending);
        !err.ok()) {
      logger->Error("Failed to catch up from delivery journal",
                    {Str("error", err.text())});
      d.watcher->Close();
      ExitDaemon(1);
    }
    parts->rounds.Resume();
    parts->rounds.ResumeRefused(cfg.api_url, cfg.api_key);
    // A failed write of the status file is logged and retried by the file.
    (void)parts->status.WriteNow();
  }
  // Ready once every watch is in place and the catch-up is queued: whatever
  // arrives from now on is seen.
  ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  if (Error err = notifier.Ready(); !err.ok()) {
    logger->Warn("Failed to notify the service manager",
                 {Str("error", err.text())});
  }
  LoopEnd end = RunEventLoop(*d.signals, *d.watcher, d.watches, *d.uploader,
                             parts ? parts->journal.get() : nullptr,
                             parts ? &parts->pending : nullptr, &notifier);
  d.watcher->Close();
  d.signals->Release();
  int exit_status = end == LoopEnd::kWatchLost ? 1 : 0;
  if (parts != nullptr) {
    // After a signal or a lost watch the uploads are drained; after a closed
    // watcher queue this writes what has finished so far without waiting.
    exit_status = FlushJournal(*parts->journal, exit_status);
    // The figures at the stop are where the next start carries on from.
    (void)parts->status.WriteNow();  // logs its failure
  }
  ExitDaemon(exit_status);
}

}  // namespace vorn
