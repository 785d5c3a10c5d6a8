#include "internal/uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <new>

#include "internal/config_file.h"
#include "internal/globals.h"
#include "internal/http_error.h"
#include "internal/mapper.h"
#include "internal/pdf_form.h"
#include "internal/upload_request.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"

namespace vorn {

namespace {

constexpr int kMaxAttempts = 5;
constexpr char kCanceled[] = "context canceled";

// True when the two descriptors hold the same bytes.
bool SameContent(int a, int b) {
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || sa.st_size != sb.st_size) {
    return false;
  }
  constexpr size_t kChunk = 64 * 1024;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  for (off_t off = 0;;) {
    ssize_t na = pread(a, ba.data(), kChunk, off);
    ssize_t nb = pread(b, bb.data(), kChunk, off);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    off += na;
  }
}

// Marks the error of a path that is no regular file: that is no failed
// attempt but a file that will never be sent.
struct NotRegularFile : ErrorDetail {
  std::string kind;  // as NotRegularKind names it
};

// Opens the file for one attempt and records what was opened. What is not a
// regular file is refused before anything opens it.
Result<UniqueFd> OpenForAttempt(const std::string& filePath, struct stat* st,
                                std::optional<FileIdentity>* identity) {
  std::string kind = NotRegularKind(filePath);
  if (!kind.empty()) {
    auto detail = std::make_shared<NotRegularFile>();
    detail->kind = kind;
    return Error("open " + filePath + ": not a regular file (" + kind + ")",
                 std::move(detail));
  }
  Result<UniqueFd> fd = OpenRegularNoFollow(filePath, st);
  if (!fd.ok()) return fd.error();
  *identity = IdentityFromStat(*st);
  return fd;
}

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

namespace {

// A 301, 302 or 303 would turn the upload into a GET without its body, so it
// is never followed. The usual cause is an api_url whose scheme or host the
// server moves away from (http to https); when the Location keeps the
// endpoint's path, its scheme and host are what api_url should be.
Error RedirectError(const std::string& targetUrl, const HttpResponse& answer) {
  std::string text =
      "redirect " + std::to_string(answer.status) + " to " +
      Abridge(answer.location, kQuotedBodyMax, answer.location.size()) +
      " would drop the upload's body; ";
  Result<Url> from = ParseUrl(targetUrl);
  Result<Url> to = ParseUrl(answer.location);
  Result<std::string> base = normalizeBaseURL(answer.location);
  Result<std::string> now = normalizeBaseURL(targetUrl);
  if (from.ok() && to.ok() && base.ok() && now.ok() && from->path == to->path &&
      *base != *now) {
    text += "set api_url to " + *base;
  } else {
    text += "check api_url";
  }
  auto detail = std::make_shared<HTTPError>();
  detail->StatusCode = answer.status;
  detail->Body = answer.body;
  return Error(std::move(text), std::move(detail));
}

}  // namespace

Error sendRequestFinish(const std::string& targetUrl,
                        Result<HttpResponse> answer) {
  if (!answer.ok()) return answer.error();
  if (answer->status >= 200 && answer->status <= 299) {
    logger->Info("File sent successfully",
                 {Str("url", targetUrl), Int("http_status", answer->status)});
    return Error();
  }
  if ((answer->status == 301 || answer->status == 302 ||
       answer->status == 303) &&
      !answer->location.empty()) {
    return RedirectError(targetUrl, *answer);
  }
  return NewHTTPError(answer->status, std::move(answer->body),
                      answer->body_size);
}

Result<HttpRequest> sendJSONBodyStart(const std::string& filePath,
                                      const std::string& targetUrl,
                                      const std::string& apiKey,
                                      WorkPool* /*pool*/,
                                      std::optional<FileIdentity>* identity) {
  struct stat st;
  Result<UniqueFd> fd = OpenForAttempt(filePath, &st, identity);
  if (!fd.ok()) return fd.error();
  Result<std::string> body = buildJSONBody(fd->get(), filePath, st.st_size);
  if (!body.ok()) return body.error();
  return sendRequestStart(targetUrl, std::move(*body), "application/json",
                          apiKey);
}

Result<HttpRequest> sendMultipartStart(const std::string& filePath,
                                       const std::string& targetUrl,
                                       const std::string& apiKey,
                                       WorkPool* pool,
                                       std::optional<FileIdentity>* identity) {
  struct stat st;
  Result<UniqueFd> fd = OpenForAttempt(filePath, &st, identity);
  if (!fd.ok()) return fd.error();
  Result<MultipartFrame> form = buildMultipartFrame(filePath);
  if (!form.ok()) return form.error();
  HttpRequest req = sendRequestStart(targetUrl, "", form->contentType, apiKey);
  req.stream = FileBodyStream::Make(std::move(form->head), std::move(*fd),
                                    static_cast<int64_t>(st.st_size),
                                    std::move(form->tail), filePath, pool);
  return req;
}

namespace {

using SendStart = Result<HttpRequest> (*)(const std::string&,
                                          const std::string&,
                                          const std::string&, WorkPool*,
                                          std::optional<FileIdentity>*);

// What an exception that escaped one file's work says about it.
Error FromException(const std::string& filePath, std::exception_ptr e) {
  std::string why;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  } catch (const std::exception& ex) {
    why = ex.what();
  } catch (...) {
    why = "unknown exception";
  }
  return Error("upload " + filePath + ": " + why);
}

// One upload task: a file, its target and where it stands. Handed from one
// thread to the next (engine, disk worker, engine) through the engine's and
// the pool's queues; only one thread touches it at a time.
struct UploadTask {
  std::string filePath;
  std::string targetUrl;
  std::string apiKey;
  SendStart send;
  int round = 1;
  int attempt = 0;
  Error lastErr;
  bool lastTransient = false;            // lastErr is worth another round later
  std::optional<FileIdentity> identity;  // as the last attempt opened it
};

class EngineUploader : public Uploader {
 public:
  EngineUploader(std::string quarantineDir, std::unique_ptr<HttpEngine> engine,
                 OutcomeListener listener, UploaderHooks hooks)
      : quarantineDir_(std::move(quarantineDir)),
        engine_(std::move(engine)),
        pool_(std::make_unique<WorkPool>()),
        listener_(std::move(listener)),
        hooks_(std::move(hooks)) {}

  ~EngineUploader() override {
    Cancel();
    Wait();
    // The pool first: its reads wake the engine.
    pool_.reset();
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
  void UploadAgain(const std::string& filePath, const std::string& targetUrl,
                   const std::string& apiKey, bool pdf, int round) override {
    uploadWithRetry(filePath, targetUrl, apiKey,
                    pdf ? &sendMultipartStart : &sendJSONBodyStart, round);
  }

  void Cancel() override {
    cancelled_.store(true);
    engine_->Cancel();
  }

  void Wait() override {
    {
      MutexLock lock(mu_);
      while (tasks_ != 0) idle_.wait(lock.Native());
    }
    // The last records may still be held by the engine's turn.
    if (logger != nullptr) logger->Flush();
  }

 private:
  using TaskPtr = std::shared_ptr<UploadTask>;

  // Starts a task; its attempts, pauses and ending run on the engine thread
  // and the disk workers.
  void uploadWithRetry(const std::string& filePath,
                       const std::string& targetUrl, const std::string& apiKey,
                       SendStart send, int round = 1) {
    auto task = std::make_shared<UploadTask>();
    task->round = round;
    task->filePath = filePath;
    task->targetUrl = targetUrl;
    task->apiKey = apiKey;
    task->send = send;
    {
      MutexLock lock(mu_);
      tasks_++;
    }
    uploadWithRetryNext(task);
  }

  // Queues the task's next attempt behind the others waiting for a slot.
  void uploadWithRetryNext(const TaskPtr& task) {
    HttpJob job;
    job.prepare = [this, task](RequestReady ready) {
      uploadWithRetryStart(task, std::move(ready));
    };
    job.finish = [this, task](Result<HttpResponse> answer) {
      try {
        uploadWithRetryFinish(task, std::move(answer));
      } catch (...) {
        attemptFailed(task,
                      FromException(task->filePath, std::current_exception()));
      }
    };
    engine_->Enqueue(std::move(job));
  }

  // Engine thread, a slot is free: look at the cancellation, then have a
  // disk worker build this attempt's request (the file is read anew every
  // time). The body is made only now, so no body waits in the queue; its
  // time limit starts once it is handed back.
  void uploadWithRetryStart(const TaskPtr& task, RequestReady ready) {
    if (cancelled_.load()) {
      logger->Info("Upload cancelled",
                   {Str("file", task->filePath), Str("reason", kCanceled),
                    Str("status", "cancelled")});
      ready(std::nullopt);
      endTask(task, UploadOutcome::kCancelled);
      return;
    }
    task->attempt++;
    pool_->Submit([this, task, ready = std::move(ready)] {
      Result<HttpRequest> req = Error();
      try {
        if (hooks_.before_prepare) hooks_.before_prepare(task->filePath);
        req = task->send(task->filePath, task->targetUrl, task->apiKey,
                         pool_.get(), &task->identity);
      } catch (...) {
        req = FromException(task->filePath, std::current_exception());
      }
      if (req.ok()) {
        ready(std::move(*req));
        return;
      }
      ready(std::nullopt);
      attemptFailed(task, req.error());
    });
  }

  void uploadWithRetryFinish(const TaskPtr& task, Result<HttpResponse> answer) {
    bool transient = !answer.ok() || isTransientStatus(answer->status);
    Error err = sendRequestFinish(task->targetUrl, std::move(answer));
    if (!err) {
      logger->Info("Upload finished",
                   {Str("file", task->filePath), Str("status", "uploaded")});
      if (task->round > 1 && !quarantineDir_.empty()) {
        pool_->Submit([this, task] {
          try {
            removeQuarantineCopy(*task);
          } catch (...) {
            // The copy stays; nothing is lost by keeping it.
          }
          endTask(task, UploadOutcome::kDelivered);
        });
        return;
      }
      endTask(task, UploadOutcome::kDelivered);
      return;
    }
    attemptFailed(task, err, transient);
  }

  // Statuses that say "not now" rather than "not this": another round may
  // get through.
  static bool isTransientStatus(int64_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
  }

  // The pause after a failed attempt always runs in full, the fifth included;
  // cancellation is looked at only before the next attempt. Engine thread or
  // disk worker.
  void attemptFailed(const TaskPtr& task, const Error& err,
                     bool transient = false) {
    if (const NotRegularFile* what = err.Find<NotRegularFile>()) {
      notRegular(task, what->kind);
      return;
    }
    task->lastErr = err;
    task->lastTransient = transient;
    if (hooks_.failed) {
      try {
        hooks_.failed(task->filePath, err);
      } catch (...) {
        // The listener's failure is its own.
      }
    }
    logger->Warn("Upload attempt failed",
                 {Str("file", task->filePath), Int("attempt", task->attempt),
                  Str("error", err.text())});
    int attempt = task->attempt;
    auto pause = UploadInitialDelay * (int64_t{1} << (attempt - 1));
    engine_->After(pause, [this, task] {
      if (task->attempt < kMaxAttempts) {
        uploadWithRetryNext(task);
        return;
      }
      logger->Error(
          "Failed to upload file after multiple retries",
          {Str("file", task->filePath), Str("error", task->lastErr.text()),
           Str("status", "failed")});
      pool_->Submit([this, task] {
        try {
          // Later rounds find the first round's copy in place.
          if (task->round == 1) copyToQuarantine(task->filePath);
        } catch (...) {
          logger->Error("Failed to copy file to quarantine",
                        {Str("file", task->filePath),
                         Str("error", FromException(task->filePath,
                                                    std::current_exception())
                                          .text())});
        }
        endTask(task, task->lastTransient ? UploadOutcome::kGivenUpTransient
                                          : UploadOutcome::kGivenUp);
      });
    });
    // The task belongs to the pause from here on; only the copy is read.
    if (hooks_.pause_timed) hooks_.pause_timed(task->filePath, attempt);
  }

  // A directory, FIFO, link or device under a watched name is no incident:
  // retrying cannot change that, and a copy could only fail. One record says
  // what it is. No identity goes to the listener, so nothing is recorded as
  // finished for that name; a regular file written there later is sent.
  void notRegular(const TaskPtr& task, const std::string& kind) {
    logger->Warn("Not a regular file, not uploaded",
                 {Str("file", task->filePath), Str("kind", kind),
                  Str("status", "skipped")});
    task->identity.reset();
    endTask(task, UploadOutcome::kSkipped);
  }

  // Disk worker.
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
      logger->Error(
          "Failed to copy file to quarantine",
          {Str("file", filePath), Str("dest", dest), Str("error", err.text())});
      return;
    }
    logger->Info("Copied failed file to quarantine",
                 {Str("file", filePath), Str("dest", dest),
                  Str("status", "failed_quarantined_copy")});
  }

  // Disk worker. The copy goes only when it is byte for byte the file that
  // was sent, which still has the identity of the delivering attempt.
  void removeQuarantineCopy(const UploadTask& task) {
    std::string dest = JoinPath(quarantineDir_, BaseName(task.filePath));
    Result<UniqueFd> src = OpenRegularNoFollow(task.filePath);
    if (!src.ok()) return;
    struct stat st;
    if (fstat(src->get(), &st) != 0 || !task.identity ||
        !(IdentityFromStat(st) == *task.identity)) {
      return;
    }
    Result<UniqueFd> copy = OpenRegularNoFollow(dest);
    if (!copy.ok() || !SameContent(src->get(), copy->get())) return;
    if (unlink(dest.c_str()) != 0) return;
    logger->Info("Removed quarantine copy of delivered file",
                 {Str("file", task.filePath), Str("dest", dest),
                  Int("round", task.round)});
  }

  void endTask(const TaskPtr& task, UploadOutcome outcome) {
    if (listener_) {
      try {
        listener_(task->filePath, task->identity, outcome);
      } catch (...) {
        // The listener's failure is its own; the task ends all the same.
      }
    }
    MutexLock lock(mu_);
    if (--tasks_ == 0) idle_.notify_all();
  }

  const std::string quarantineDir_;
  std::unique_ptr<HttpEngine> engine_;
  std::unique_ptr<WorkPool> pool_;
  const OutcomeListener listener_;
  const UploaderHooks hooks_;
  std::atomic<bool> cancelled_{false};
  Mutex mu_;
  std::condition_variable idle_;
  size_t tasks_ GUARDED_BY(mu_) = 0;
};

}  // namespace

Result<std::unique_ptr<Uploader>> Uploader::NewUploader(
    const std::string& quarantineDir) {
  return NewUploader(quarantineDir, EngineOptions());
}

Result<std::unique_ptr<Uploader>> Uploader::NewUploader(
    const std::string& quarantineDir, EngineOptions options,
    OutcomeListener listener, FailureListener onFailure) {
  UploaderHooks hooks;
  hooks.failed = std::move(onFailure);
  return NewUploaderWithHooks(quarantineDir, std::move(options),
                              std::move(listener), std::move(hooks));
}

Result<std::unique_ptr<Uploader>> NewUploaderWithHooks(
    const std::string& quarantineDir, EngineOptions options,
    OutcomeListener listener, UploaderHooks hooks) {
  Result<std::unique_ptr<HttpEngine>> engine =
      HttpEngine::Start(std::move(options));
  if (!engine.ok()) return engine.error();
  return std::unique_ptr<Uploader>(
      new EngineUploader(quarantineDir, std::move(*engine), std::move(listener),
                         std::move(hooks)));
}

}  // namespace vorn
