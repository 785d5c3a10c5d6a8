// The request side of the upload engine: what goes on the wire and how an
// answer is judged. Shared by the uploader's tasks and its tests. Engine
// thread (they are pure apart from logging, so any thread in tests).
#ifndef VORN_INTERNAL_UPLOADER_IMPL_H_
#define VORN_INTERNAL_UPLOADER_IMPL_H_

#include <string>

#include "platform/error.h"
#include "platform/http.h"

namespace vorn {

// sendRequest, split at the engine: the start builds the POST (Content-Type
// and "Authorization: Bearer <key>"; the engine refuses control bytes), the
// finish judges the answer: 2xx writes "File sent successfully" and is
// success, anything else is an HTTPError with the whole body, and a
// transport error is returned as it came.
HttpRequest sendRequestStart(const std::string& targetUrl, std::string body,
                             const std::string& contentType,
                             const std::string& apiKey);
Error sendRequestFinish(const std::string& targetUrl,
                        Result<HttpResponse> answer);

// The send operations, up to the point where the request is handed to the
// engine: they read the file anew and build the body for one attempt.
Result<HttpRequest> sendJSONBodyStart(const std::string& filePath,
                                      const std::string& targetUrl,
                                      const std::string& apiKey);
Result<HttpRequest> sendMultipartStart(const std::string& filePath,
                                       const std::string& targetUrl,
                                       const std::string& apiKey);

}  // namespace vorn

#endif  // VORN_INTERNAL_UPLOADER_IMPL_H_
