// Uploader: the upload engine of the daemon. One per daemon run.
//
// One engine thread drives every HTTP exchange through a single libcurl multi
// handle. Each upload is a task (a small state machine: ready, in flight,
// paused, finished) owned by the engine; a waiting task costs a few hundred
// bytes and holds neither a body nor a connection. At most kMaxInFlight
// attempts run at once (kMaxMultiplexed on one connection once the API has
// answered over HTTP/2); the number of tasks is unlimited.
//
// The engine thread never touches a disk: each attempt's file is opened,
// measured and read (a PDF chunk by chunk while it is sent, a JSON file mapped
// whole) by a pool of disk workers (two at first, more when every one is
// busy, up to a bound: work_pool.h), which also make the quarantine copies.
// Whatever one file does, thrown exceptions included, ends as a failed attempt
// of that file.
//
// Threads: UploadJSON, UploadPDF, UploadNewRound, Cancel and Wait may be called
// from any thread. Every outcome is reported through `logger`, and to the
// optional OutcomeListener.
#ifndef VORN_UPLOAD_UPLOADER_H_
#define VORN_UPLOAD_UPLOADER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file_identity.h"
#include "upload/exchange_limits.h"
#include "upload/http.h"

namespace vorn {

// How one upload task ended.
enum class UploadOutcome {
  kDelivered,  // an attempt got a 2xx answer
  kGivenUp,    // the last attempt failed (quarantined or not)
  // The same, after a transient failure: no answer (connection, TLS,
  // timeout) or 408, 429 or any 5xx; a later round may succeed.
  kGivenUpTransient,
  // The same, after an answer 401 or 403: the API refused the key; a start
  // with another key or address may get it through.
  kRefused,
  kCancelled,  // the daemon stopped before the next attempt
  kSkipped,    // the path was no regular file: nothing was read or sent
};

// Called exactly once per task, when it ends, with the identity of the file
// as its last attempt read it (nullopt when no attempt opened it). Runs on
// the engine thread (delivered, cancelled) or on a disk worker (given up,
// after the quarantine copy; delivered by a later round, after the copy was
// looked at); it must return quickly and must not call back into the
// Uploader.
using OutcomeListener = std::function<void(
    const std::string& file_path, const std::optional<FileIdentity>& identity,
    UploadOutcome outcome)>;

// Called after each failed attempt with its error, on the thread that saw
// the failure (engine thread or disk worker); it must return quickly.
using FailureListener =
    std::function<void(const std::string& file_path, const Error& err)>;

// What an uploader runs with: its engine's options, the limits each
// upload's exchange gets, and the pause after a task's first failed attempt
// (doubled after each failure).
struct UploaderOptions {
  EngineOptions engine;
  ExchangeLimits limits;
  std::chrono::nanoseconds attempt_pause = std::chrono::seconds(1);
};

class Uploader {
 public:
  // Loads libcurl and starts the engine thread. quarantine_dir "" disables
  // quarantine. Fails (naming the library) when libcurl cannot be loaded.
  static Result<std::unique_ptr<Uploader>> NewUploader(
      const std::string& quarantine_dir);
  // The same with explicit options (the daemon's durations and TLS files;
  // tests trust a test CA, set the proxies or shrink the number of slots).
  static Result<std::unique_ptr<Uploader>> NewUploader(
      const std::string& quarantine_dir, UploaderOptions options,
      OutcomeListener listener = nullptr, FailureListener on_failure = nullptr);

  virtual ~Uploader() = default;  // cancels, waits for every task, joins

  // Start one upload task for a settled file; return at once.
  virtual void UploadJSON(const std::string& file_path,
                          const std::string& target_url,
                          const std::string& api_key) = 0;
  virtual void UploadPDF(const std::string& file_path,
                         const std::string& target_url,
                         const std::string& api_key) = 0;

  // A new round of attempts (round 2, 3, ...) for a file given up after a
  // transient failure: like UploadJSON or UploadPDF, except that giving up
  // again makes no quarantine copy, and that once it is delivered, the copy
  // the first round made is removed when it still holds the bytes sent.
  virtual void UploadNewRound(const std::string& file_path,
                              const std::string& target_url,
                              const std::string& api_key, bool pdf, int round) {
    if (pdf) {
      UploadPDF(file_path, target_url, api_key);
    } else {
      UploadJSON(file_path, target_url, api_key);
    }
  }

  // Cancellation: in-flight attempts are aborted at once and fail with an
  // error ending in "context canceled" and carrying Canceled; no task starts
  // another attempt.
  virtual void Cancel() = 0;
  // Blocks until no task remains.
  virtual void Wait() = 0;
};

}  // namespace vorn

#endif  // VORN_UPLOAD_UPLOADER_H_
