#include "upload/uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "config/config_file.h"
#include "config/url.h"
#include "upload/file_stream.h"
#include "upload/http_error.h"
#include "upload/mapper.h"
#include "upload/pdf_form.h"
#include "upload/upload_request.h"

namespace vorn {

namespace {

constexpr int kMaxAttempts = 5;
// Copies of different versions of one file name the quarantine holds.
constexpr int kQuarantineNames = 100;

// Marks the error of a path that is no regular file: that is no failed
// attempt but a file that will never be sent.
struct NotRegularFile : ErrorDetail {
  std::string kind;  // as NotRegularKind names it
};

// Opens the file for one attempt and records what was opened. What is not a
// regular file is refused before anything opens it.
Result<UniqueFd> OpenForAttempt(const std::string& file_path, struct stat* st,
                                std::optional<FileIdentity>* identity) {
  std::string kind = NotRegularKind(file_path);
  if (!kind.empty()) {
    auto detail = std::make_shared<NotRegularFile>();
    detail->kind = kind;
    return Error("open " + file_path + ": not a regular file (" + kind + ")",
                 std::move(detail));
  }
  Result<UniqueFd> fd = OpenRegularNoFollow(file_path, st);
  if (!fd.ok()) return fd.error();
  *identity = IdentityFromStat(*st);
  return fd;
}

}  // namespace

HttpRequest BuildRequest(const std::string& target_url, std::string body,
                         const std::string& content_type,
                         const std::string& api_key) {
  HttpRequest req;
  req.url = target_url;
  req.body = std::move(body);
  req.headers = {{"Content-Type", content_type},
                 {"Authorization", "Bearer " + api_key}};
  return req;
}

namespace {

// A 301, 302 or 303 would turn the upload into a GET without its body, so it
// is never followed. The usual cause is an api_url whose scheme or host the
// server moves away from (http to https); when the Location keeps the
// endpoint's path, its scheme and host are what api_url should be.
Error RedirectError(const std::string& target_url, const HttpResponse& answer) {
  std::string text =
      "redirect " + std::to_string(answer.status) + " to " +
      Abridge(answer.location, kQuotedBodyMax, answer.location.size()) +
      " would drop the upload's body; ";
  Result<Url> from = ParseUrl(target_url);
  Result<Url> to = ParseUrl(answer.location);
  Result<std::string> base = NormalizeBaseUrl(answer.location);
  Result<std::string> now = NormalizeBaseUrl(target_url);
  if (from.ok() && to.ok() && base.ok() && now.ok() && from->path == to->path &&
      *base != *now) {
    text += "set api_url to " + *base;
  } else {
    text += "check api_url";
  }
  auto detail = std::make_shared<HTTPError>();
  detail->status_code = answer.status;
  detail->body = answer.body;
  return Error(std::move(text), std::move(detail));
}

}  // namespace

Error JudgeAnswer(const std::string& target_url, Result<HttpResponse> answer) {
  if (!answer.ok()) return answer.error();
  if (answer->status >= 200 && answer->status <= 299) {
    logger->Info("File sent successfully",
                 {Str("url", target_url), Int("http_status", answer->status)});
    return Error();
  }
  if ((answer->status == 301 || answer->status == 302 ||
       answer->status == 303) &&
      !answer->location.empty()) {
    return RedirectError(target_url, *answer);
  }
  return NewHTTPError(answer->status, std::move(answer->body),
                      answer->body_size);
}

Result<HttpRequest> SendJsonBodyStart(const std::string& file_path,
                                      const std::string& target_url,
                                      const std::string& api_key,
                                      std::optional<FileIdentity>* identity) {
  struct stat st;
  Result<UniqueFd> fd = OpenForAttempt(file_path, &st, identity);
  if (!fd.ok()) return fd.error();
  Result<std::string> body = BuildJsonBody(fd->get(), file_path, st.st_size);
  if (!body.ok()) return body.error();
  return BuildRequest(target_url, std::move(*body), "application/json",
                      api_key);
}

Result<HttpRequest> SendMultipartStart(const std::string& file_path,
                                       const std::string& target_url,
                                       const std::string& api_key,
                                       WorkPool* pool,
                                       std::optional<FileIdentity>* identity) {
  struct stat st;
  Result<UniqueFd> fd = OpenForAttempt(file_path, &st, identity);
  if (!fd.ok()) return fd.error();
  Result<MultipartFrame> form = BuildMultipartFrame(file_path);
  if (!form.ok()) return form.error();
  HttpRequest req = BuildRequest(target_url, "", form->content_type, api_key);
  req.stream = FileBodyStream::Make(std::move(form->head), std::move(*fd),
                                    static_cast<int64_t>(st.st_size),
                                    std::move(form->tail), file_path, pool);
  return req;
}

namespace {

// What an exception that escaped one file's work says about it.
Error FromException(const std::string& file_path, std::exception_ptr e) {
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
  return Error("upload " + file_path + ": " + why);
}

// Calls a listener the uploader was given (an outcome or failure listener).
// Whatever it throws is its own failure: the task goes on all the same.
template <typename Listener, typename... Args>
void CallListener(const Listener& listener, Args&&... args) {
  if (!listener) return;
  try {
    listener(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// One upload task: a file, its target and where it stands. Handed from one
// thread to the next (engine, disk worker, engine) through the engine's and
// the pool's queues; only one thread touches it at a time.
struct UploadTask {
  std::string file_path;
  std::string target_url;
  std::string api_key;
  bool pdf = false;  // sent as a PDF form, else as mapped JSON
  int round = 1;
  int attempt = 0;
  Error last_err;
  bool last_transient = false;  // last_err is worth another round later
  bool last_refused = false;    // last_err is an answer 401 or 403
  std::optional<FileIdentity> identity;  // as the last attempt opened it
};

class EngineUploader : public Uploader {
 public:
  EngineUploader(std::string quarantine_dir, ExchangeLimits limits,
                 std::chrono::nanoseconds attempt_pause,
                 std::unique_ptr<HttpEngine> engine, OutcomeListener listener,
                 UploaderHooks hooks)
      : quarantine_dir_(std::move(quarantine_dir)),
        limits_(limits),
        attempt_pause_(attempt_pause),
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

  void UploadJSON(const std::string& file_path, const std::string& target_url,
                  const std::string& api_key) override {
    UploadWithRetry(file_path, target_url, api_key, /*pdf=*/false);
  }
  void UploadPDF(const std::string& file_path, const std::string& target_url,
                 const std::string& api_key) override {
    UploadWithRetry(file_path, target_url, api_key, /*pdf=*/true);
  }
  void UploadNewRound(const std::string& file_path,
                      const std::string& target_url, const std::string& api_key,
                      bool pdf, int round) override {
    UploadWithRetry(file_path, target_url, api_key, pdf, round);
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
  void UploadWithRetry(const std::string& file_path,
                       const std::string& target_url,
                       const std::string& api_key, bool pdf, int round = 1) {
    auto task = std::make_shared<UploadTask>();
    task->round = round;
    task->file_path = file_path;
    task->target_url = target_url;
    task->api_key = api_key;
    task->pdf = pdf;
    {
      MutexLock lock(mu_);
      tasks_++;
    }
    UploadWithRetryNext(task);
  }

  // Queues the task's next attempt behind the others waiting for a slot.
  void UploadWithRetryNext(const TaskPtr& task) {
    HttpJob job;
    job.prepare = [this, task](RequestReady ready) {
      UploadWithRetryStart(task, std::move(ready));
    };
    job.finish = [this, task](Result<HttpResponse> answer) {
      try {
        UploadWithRetryFinish(task, std::move(answer));
      } catch (...) {
        AttemptFailed(task,
                      FromException(task->file_path, std::current_exception()));
      }
    };
    engine_->Enqueue(std::move(job));
  }

  // Engine thread, a slot is free: look at the cancellation, then have a
  // disk worker build this attempt's request (the file is read anew every
  // time). The body is made only now, so no body waits in the queue; its
  // time limit starts once it is handed back.
  void UploadWithRetryStart(const TaskPtr& task, RequestReady ready) {
    if (cancelled_.load()) {
      logger->Info("Upload cancelled", {Str("file", task->file_path),
                                        Str("reason", kCanceledReason),
                                        Str("status", "cancelled")});
      ready(std::nullopt);
      EndTask(task, UploadOutcome::kCancelled);
      return;
    }
    task->attempt++;
    pool_->Submit([this, task, ready = std::move(ready)] {
      Result<HttpRequest> req = Error();
      try {
        if (hooks_.before_prepare) hooks_.before_prepare(task->file_path);
        req = task->pdf ? SendMultipartStart(task->file_path, task->target_url,
                                             task->api_key, pool_.get(),
                                             &task->identity)
                        : SendJsonBodyStart(task->file_path, task->target_url,
                                            task->api_key, &task->identity);
      } catch (...) {
        req = FromException(task->file_path, std::current_exception());
      }
      if (req.ok()) {
        req->limits = limits_;
        ready(std::move(*req));
        return;
      }
      ready(std::nullopt);
      AttemptFailed(task, req.error());
    });
  }

  void UploadWithRetryFinish(const TaskPtr& task, Result<HttpResponse> answer) {
    bool transient = !answer.ok() || IsTransientStatus(answer->status);
    bool refused =
        answer.ok() && (answer->status == 401 || answer->status == 403);
    Error err = JudgeAnswer(task->target_url, std::move(answer));
    if (err.ok()) {
      logger->Info("Upload finished",
                   {Str("file", task->file_path), Str("status", "uploaded")});
      if (task->round > 1 && !quarantine_dir_.empty()) {
        pool_->Submit([this, task] {
          try {
            RemoveQuarantineCopy(*task);
          } catch (...) {
            // The copy stays; nothing is lost by keeping it.
          }
          EndTask(task, UploadOutcome::kDelivered);
        });
        return;
      }
      EndTask(task, UploadOutcome::kDelivered);
      return;
    }
    AttemptFailed(task, err, transient, refused);
  }

  // Statuses that say "not now" rather than "not this": another round may
  // get through.
  static bool IsTransientStatus(int64_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
  }

  // The pause after a failed attempt always runs in full, the fifth included;
  // cancellation is looked at only before the next attempt. Engine thread or
  // disk worker.
  void AttemptFailed(const TaskPtr& task, const Error& err,
                     bool transient = false, bool refused = false) {
    if (const NotRegularFile* what = err.Find<NotRegularFile>()) {
      NotRegular(task, what->kind);
      return;
    }
    task->last_err = err;
    task->last_transient = transient;
    task->last_refused = refused;
    CallListener(hooks_.failed, task->file_path, err);
    logger->Warn("Upload attempt failed",
                 {Str("file", task->file_path), Int("attempt", task->attempt),
                  Str("error", err.text())});
    int attempt = task->attempt;
    auto pause = attempt_pause_ * (int64_t{1} << (attempt - 1));
    engine_->After(pause, [this, task] {
      if (task->attempt < kMaxAttempts) {
        UploadWithRetryNext(task);
        return;
      }
      logger->Error(
          "Failed to upload file after multiple retries",
          {Str("file", task->file_path), Str("error", task->last_err.text()),
           Str("status", "failed")});
      pool_->Submit([this, task] {
        try {
          // Later rounds find the first round's copy in place.
          if (task->round == 1) CopyToQuarantine(task->file_path);
        } catch (...) {
          logger->Error("Failed to copy file to quarantine",
                        {Str("file", task->file_path),
                         Str("error", FromException(task->file_path,
                                                    std::current_exception())
                                          .text())});
        }
        EndTask(task, task->last_transient ? UploadOutcome::kGivenUpTransient
                      : task->last_refused ? UploadOutcome::kRefused
                                           : UploadOutcome::kGivenUp);
      });
    });
    // The task belongs to the pause from here on; only the copy is read.
    if (hooks_.pause_timed) hooks_.pause_timed(task->file_path, attempt);
  }

  // A directory, FIFO, link or device under a watched name is no incident:
  // retrying cannot change that, and a copy could only fail. One record says
  // what it is. No identity goes to the listener, so nothing is recorded as
  // finished for that name; a regular file written there later is sent.
  void NotRegular(const TaskPtr& task, const std::string& kind) {
    logger->Warn("Not a regular file, not uploaded",
                 {Str("file", task->file_path), Str("kind", kind),
                  Str("status", "skipped")});
    task->identity.reset();
    EndTask(task, UploadOutcome::kSkipped);
  }

  // Disk worker.
  void CopyToQuarantine(const std::string& file_path) {
    if (quarantine_dir_.empty()) {
      logger->Info(
          "Quarantine disabled, keeping failed file in original directory",
          {Str("file", file_path), Str("status", "failed_not_quarantined")});
      return;
    }
    if (Error err = EnsureDir(quarantine_dir_); !err.ok()) {
      logger->Error("Failed to create quarantine directory",
                    {Str("dir", quarantine_dir_), Str("error", err.text())});
      return;
    }
    // A copy never replaces another: a different version of a file of the
    // same name gets the next free name, the same bytes are kept once.
    const std::string base = BaseName(file_path);
    const std::string first = QuarantineName(base, 0);
    std::string dest;
    bool kept = false;
    Error err = CopyFileToFreeName(
        file_path, [&](int i) { return QuarantineName(base, i); },
        kQuarantineNames, &dest, &kept);
    if (!err.ok()) {
      logger->Error("Failed to copy file to quarantine",
                    {Str("file", file_path), Str("dest", first),
                     Str("error", err.text())});
      return;
    }
    if (kept) {
      logger->Info("Identical copy already in quarantine",
                   {Str("file", file_path), Str("dest", dest),
                    Str("status", "failed_quarantined_copy")});
      return;
    }
    std::vector<Attr> fields = {Str("file", file_path), Str("dest", dest),
                                Str("status", "failed_quarantined_copy")};
    // Said in the record, so that the copy is found under its own name.
    if (dest != first)
      fields.push_back(Str("name_taken_by_other_version", first));
    logger->Log(Level::kInfo, "Copied failed file to quarantine", fields);
  }

  // The name of the i-th copy of a file called base: base itself, then
  // "<stem>-2<ext>", "<stem>-3<ext>" and so on ("1234-2.json").
  std::string QuarantineName(const std::string& base, int i) const {
    if (i == 0) return JoinPath(quarantine_dir_, base);
    size_t dot = base.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = base.size();
    return JoinPath(
        quarantine_dir_,
        base.substr(0, dot) + "-" + std::to_string(i + 1) + base.substr(dot));
  }

  // Disk worker. The copy goes only when it is byte for byte the file that
  // was sent, which still has the identity of the delivering attempt.
  void RemoveQuarantineCopy(const UploadTask& task) {
    struct stat st;
    Result<UniqueFd> src = OpenRegularNoFollow(task.file_path, &st);
    if (!src.ok() || !task.identity ||
        !(IdentityFromStat(st) == *task.identity)) {
      return;
    }
    // The bytes are kept once, under whichever name was free then.
    const std::string base = BaseName(task.file_path);
    std::string dest;
    for (int i = 0; i < kQuarantineNames && dest.empty(); ++i) {
      std::string name = QuarantineName(base, i);
      Result<UniqueFd> copy = OpenRegularNoFollow(name);
      if (copy.ok() && SameContent(src->get(), copy->get())) dest = name;
    }
    if (dest.empty() || unlink(dest.c_str()) != 0) return;
    logger->Info("Removed quarantine copy of delivered file",
                 {Str("file", task.file_path), Str("dest", dest),
                  Int("round", task.round)});
  }

  void EndTask(const TaskPtr& task, UploadOutcome outcome) {
    CallListener(listener_, task->file_path, task->identity, outcome);
    MutexLock lock(mu_);
    if (--tasks_ == 0) idle_.notify_all();
  }

  const std::string quarantine_dir_;
  const ExchangeLimits limits_;
  const std::chrono::nanoseconds attempt_pause_;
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
    const std::string& quarantine_dir) {
  return NewUploader(quarantine_dir, UploaderOptions());
}

Result<std::unique_ptr<Uploader>> Uploader::NewUploader(
    const std::string& quarantine_dir, UploaderOptions options,
    OutcomeListener listener, FailureListener on_failure) {
  UploaderHooks hooks;
  hooks.failed = std::move(on_failure);
  return NewUploaderWithHooks(quarantine_dir, std::move(options),
                              std::move(listener), std::move(hooks));
}

Result<std::unique_ptr<Uploader>> NewUploaderWithHooks(
    const std::string& quarantine_dir, UploaderOptions options,
    OutcomeListener listener, UploaderHooks hooks) {
  Result<std::unique_ptr<HttpEngine>> engine =
      HttpEngine::Start(std::move(options.engine));
  if (!engine.ok()) return engine.error();
  return std::unique_ptr<Uploader>(new EngineUploader(
      quarantine_dir, options.limits, options.attempt_pause, std::move(*engine),
      std::move(listener), std::move(hooks)));
}

}  // namespace vorn
