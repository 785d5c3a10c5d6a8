// The request side of the upload engine: what goes on the wire and how an
// answer is judged. Shared by the uploader's tasks and its tests.
#ifndef VORN_UPLOAD_UPLOAD_REQUEST_H_
#define VORN_UPLOAD_UPLOAD_REQUEST_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file_identity.h"
#include "upload/http.h"
#include "upload/uploader.h"
#include "upload/work_pool.h"

namespace vorn {

// One request in two steps, split at the engine: BuildRequest builds the
// POST (Content-Type and "Authorization: Bearer <key>"; the engine refuses
// control bytes), JudgeAnswer judges the answer: 2xx writes "File sent
// successfully" and is success; a 301, 302 or 303 with a Location is an error
// naming both (and the api_url the Location suggests), since following it would
// drop the body; anything else is an HTTPError whose text quotes at most 1 KiB
// of the body; a transport error is returned as it came. Any thread.
HttpRequest BuildRequest(const std::string& target_url, std::string body,
                         const std::string& content_type,
                         const std::string& api_key);
Error JudgeAnswer(const std::string& target_url, Result<HttpResponse> answer);

// The send operations, up to the point where the request is handed to the
// engine. Disk worker: they open the file anew (never following a final
// link; a path that is no regular file is refused before it is opened, with
// an error the uploader tells apart), record what they opened in *identity,
// and build the request: the mapped JSON in memory, or the PDF form streamed
// from the file through pool.
Result<HttpRequest> SendJsonBodyStart(const std::string& file_path,
                                      const std::string& target_url,
                                      const std::string& api_key,
                                      std::optional<FileIdentity>* identity);
Result<HttpRequest> SendMultipartStart(const std::string& file_path,
                                       const std::string& target_url,
                                       const std::string& api_key,
                                       WorkPool* pool,
                                       std::optional<FileIdentity>* identity);

// For tests: before_prepare runs on the disk worker before each attempt's
// request is made (a test makes it throw to play a file that breaks its
// preparation); pause_timed runs once the pause after a failed attempt has
// been timed on the engine's clock, so a test clock may then be moved.
struct UploaderHooks {
  std::function<void(const std::string& file_path)> before_prepare;
  std::function<void(const std::string& file_path, int attempt)> pause_timed;
  FailureListener failed;  // not only for tests: see Uploader::NewUploader
};
Result<std::unique_ptr<Uploader>> NewUploaderWithHooks(
    const std::string& quarantine_dir, UploaderOptions options,
    OutcomeListener listener, UploaderHooks hooks);

}  // namespace vorn

#endif  // VORN_UPLOAD_UPLOAD_REQUEST_H_
