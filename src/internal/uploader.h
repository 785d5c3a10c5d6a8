// Uploader: the upload engine of the daemon. One per daemon run.
//
// One engine thread drives every HTTP exchange through a single libcurl multi
// handle. Each upload is a task (a small state machine: ready, in flight,
// paused, finished) owned by the engine; a waiting task costs a few hundred
// bytes and holds neither a body nor a connection. At most kMaxInFlight
// attempts run at once; the number of tasks is unlimited.
//
// Threads: UploadJSON, UploadPDF, Cancel and Wait may be called from any
// thread. Every outcome is reported through `logger` only.
#ifndef VORN_INTERNAL_UPLOADER_H_
#define VORN_INTERNAL_UPLOADER_H_

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http.h"

namespace vorn {

class Uploader {
 public:
  // Loads libcurl and starts the engine thread. quarantineDir "" disables
  // quarantine. Fails (naming the library) when libcurl cannot be loaded.
  static Result<std::unique_ptr<Uploader>> NewUploader(
      const std::string& quarantineDir);
  // The same with explicit engine options (tests trust a test CA, set the
  // proxies or shrink the number of slots).
  static Result<std::unique_ptr<Uploader>> NewUploader(
      const std::string& quarantineDir, EngineOptions options);

  virtual ~Uploader() = default;  // cancels, waits for every task, joins

  // Start one upload task for a settled file; return at once.
  virtual void UploadJSON(const std::string& filePath,
                          const std::string& targetUrl,
                          const std::string& apiKey) = 0;
  virtual void UploadPDF(const std::string& filePath,
                         const std::string& targetUrl,
                         const std::string& apiKey) = 0;

  // Cancellation: in-flight attempts are aborted at once and fail with an
  // error ending in "context canceled"; no task starts another attempt.
  virtual void Cancel() = 0;
  // Blocks until no task remains.
  virtual void Wait() = 0;
};

}  // namespace vorn

#endif  // VORN_INTERNAL_UPLOADER_H_
