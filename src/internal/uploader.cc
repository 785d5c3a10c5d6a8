#include "internal/uploader.h"

#include <condition_variable>
#include <mutex>

#include "internal/errors.h"
#include "internal/globals.h"
#include "internal/helper.h"
#include "internal/mapper.h"
#include "internal/pdf_form.h"
#include "internal/uploader_impl.h"
#include "platform/log.h"
#include "platform/path.h"

namespace vorn {

namespace {

constexpr int kMaxAttempts = 5;
constexpr char kCanceled[] = "context canceled";

}  // namespace

HttpRequest sendRequestStart(const std::string& targetUrl, std::string body,
                             const std::string& contentType,
                             const std::string& apiKey) {
  HttpRequest req;
  req.url = targetUrl;
  req.body = std::move(body);
  req.headers = {{"Content-Type", contentType},
                 {"Authorization", "Bearer " + apiKey}};
  req.timeout = UploadTimeout;
  return req;
}

Error sendRequestFinish(const std::string& targetUrl,
                        Result<HttpResponse> answer) {
  if (!answer.ok()) return answer.error();
  if (answer->status >= 200 && answer->status <= 299) {
    logger->Info("File sent successfully",
                 {Str("url", targetUrl), Int("http_status", answer->status)});
    return Error();
  }
  return NewHTTPError(answer->status, std::move(answer->body));
}

Result<HttpRequest> sendJSONBodyStart(const std::string& filePath,
                                      const std::string& targetUrl,
                                      const std::string& apiKey) {
  Result<std::string> body = buildJSONBody(filePath);
  if (!body.ok()) return body.error();
  return sendRequestStart(targetUrl, std::move(*body), "application/json",
                          apiKey);
}

Result<HttpRequest> sendMultipartStart(const std::string& filePath,
                                       const std::string& targetUrl,
                                       const std::string& apiKey) {
  Result<MultipartBody> form = buildMultipartBody(filePath);
  if (!form.ok()) return form.error();
  return sendRequestStart(targetUrl, std::move(form->body), form->contentType,
                          apiKey);
}

namespace {

using SendStart = Result<HttpRequest> (*)(const std::string&,
                                          const std::string&,
                                          const std::string&);

// One upload task: a file, its target and where it stands. Touched only on
// the engine thread once submitted.
struct UploadTask {
  std::string filePath;
  std::string targetUrl;
  std::string apiKey;
  SendStart send;
  int attempt = 0;
  Error lastErr;
};

class EngineUploader : public Uploader {
 public:
  EngineUploader(std::string quarantineDir, std::unique_ptr<HttpEngine> engine)
      : quarantineDir_(std::move(quarantineDir)), engine_(std::move(engine)) {}

  ~EngineUploader() override {
    Cancel();
    Wait();
    engine_.reset();
  }

  void UploadJSON(const std::string& filePath, const std::string& targetUrl,
                  const std::string& apiKey) override {
    uploadWithRetry(filePath, targetUrl, apiKey, &sendJSONBodyStart);
  }
  void UploadPDF(const std::string& filePath, const std::string& targetUrl,
                 const std::string& apiKey) override {
    uploadWithRetry(filePath, targetUrl, apiKey, &sendMultipartStart);
  }

  void Cancel() override {
    cancelled_.store(true);
    engine_->Cancel();
  }

  void Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return tasks_ == 0; });
  }

 private:
  using TaskPtr = std::shared_ptr<UploadTask>;

  // Starts a task; its attempts, pauses and ending run on the engine thread.
  void uploadWithRetry(const std::string& filePath,
                       const std::string& targetUrl, const std::string& apiKey,
                       SendStart send) {
    auto task = std::make_shared<UploadTask>();
    task->filePath = filePath;
    task->targetUrl = targetUrl;
    task->apiKey = apiKey;
    task->send = send;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_++;
    }
    uploadWithRetryNext(task);
  }

  // Queues the task's next attempt behind the others waiting for a slot.
  void uploadWithRetryNext(const TaskPtr& task) {
    engine_->Enqueue(HttpJob{
        [this, task] { return uploadWithRetryStart(task); },
        [this, task](Result<HttpResponse> answer) {
          uploadWithRetryFinish(task, std::move(answer));
        }});
  }

  // A slot is free: look at the cancellation, then build this attempt's
  // request (the file is read anew every time).
  std::optional<HttpRequest> uploadWithRetryStart(const TaskPtr& task) {
    if (cancelled_.load()) {
      logger->Info("Upload cancelled", {Str("file", task->filePath),
                                        Str("reason", kCanceled),
                                        Str("status", "cancelled")});
      endTask();
      return std::nullopt;
    }
    task->attempt++;
    Result<HttpRequest> req =
        task->send(task->filePath, task->targetUrl, task->apiKey);
    if (!req.ok()) {
      attemptFailed(task, req.error());
      return std::nullopt;
    }
    return std::move(*req);
  }

  void uploadWithRetryFinish(const TaskPtr& task, Result<HttpResponse> answer) {
    Error err = sendRequestFinish(task->targetUrl, std::move(answer));
    if (!err) {
      logger->Info("Upload finished",
                   {Str("file", task->filePath), Str("status", "uploaded")});
      endTask();
      return;
    }
    attemptFailed(task, err);
  }

  // The pause after a failed attempt always runs in full, the fifth included;
  // cancellation is looked at only before the next attempt.
  void attemptFailed(const TaskPtr& task, const Error& err) {
    task->lastErr = err;
    logger->Warn("Upload attempt failed",
                 {Str("file", task->filePath), Int("attempt", task->attempt),
                  Str("error", err.text())});
    auto pause = UploadInitialDelay * (int64_t{1} << (task->attempt - 1));
    engine_->After(pause, [this, task] {
      if (task->attempt < kMaxAttempts) {
        uploadWithRetryNext(task);
        return;
      }
      logger->Error("Failed to upload file after multiple retries",
                    {Str("file", task->filePath),
                     Str("error", task->lastErr.text()),
                     Str("status", "failed")});
      copyToQuarantine(task->filePath);
      endTask();
    });
  }

  void copyToQuarantine(const std::string& filePath) {
    if (quarantineDir_.empty()) {
      logger->Info(
          "Quarantine disabled, keeping failed file in original directory",
          {Str("file", filePath), Str("status", "failed_not_quarantined")});
      return;
    }
    if (Error err = EnsureDir(quarantineDir_)) {
      logger->Error("Failed to create quarantine directory",
                    {Str("dir", quarantineDir_), Str("error", err.text())});
      return;
    }
    std::string dest = JoinPath(quarantineDir_, BaseName(filePath));
    if (Error err = CopyFile(filePath, dest)) {
      logger->Error("Failed to copy file to quarantine",
                    {Str("file", filePath), Str("dest", dest),
                     Str("error", err.text())});
      return;
    }
    logger->Info("Copied failed file to quarantine",
                 {Str("file", filePath), Str("dest", dest),
                  Str("status", "failed_quarantined_copy")});
  }

  void endTask() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--tasks_ == 0) idle_.notify_all();
  }

  const std::string quarantineDir_;
  std::unique_ptr<HttpEngine> engine_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  size_t tasks_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace

Result<std::unique_ptr<Uploader>> Uploader::NewUploader(
    const std::string& quarantineDir) {
  return NewUploader(quarantineDir, EngineOptions());
}

Result<std::unique_ptr<Uploader>> Uploader::NewUploader(
    const std::string& quarantineDir, EngineOptions options) {
  Result<std::unique_ptr<HttpEngine>> engine =
      HttpEngine::Start(std::move(options));
  if (!engine.ok()) return engine.error();
  return std::unique_ptr<Uploader>(
      new EngineUploader(quarantineDir, std::move(*engine)));
}

}  // namespace vorn
