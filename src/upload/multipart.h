// A multipart/form-data writer into in-memory buffers. Not thread-safe; each
// body is built by one thread.
//
// Layout: every line ends in CR LF; each part is "--" boundary, its header
// lines in ascending order of their names, an empty line and the content; the
// body ends with the line "--" boundary "--" (with its CR LF).
#ifndef VORN_UPLOAD_MULTIPART_H_
#define VORN_UPLOAD_MULTIPART_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// 60 lower-case hexadecimal characters from 30 bytes of getrandom.
Result<std::string> RandomBoundary();

// Escaping for a quoted name or file name in Content-Disposition: "\" and
// '"' get a backslash, CR becomes "%0D" and LF "%0A"; nothing else changes.
std::string EscapeQuotes(std::string_view s);

class MultipartWriter {
 public:
  MultipartWriter(std::string boundary, std::string* out)
      : boundary_(std::move(boundary)), out_(out) {}

  // "multipart/form-data; boundary=<boundary>" (never quoted: hex only).
  std::string ContentType() const;

  // A text part: only a Content-Disposition header; value unchanged.
  void WriteField(std::string_view name, std::string_view value);
  // Starts a file part (Content-Disposition with filename, Content-Type
  // application/octet-stream); the caller appends the content to the buffer.
  void BeginFile(std::string_view field, std::string_view filename);
  // The closing delimiter.
  void Close();

  // Writes from now on go to out (the content of a file part may sit
  // between two buffers, e.g. when it is streamed from the file).
  void set_out(std::string* out) { out_ = out; }

 private:
  void Delimiter();

  std::string boundary_;
  std::string* out_;
  bool first_ = true;
};

}  // namespace vorn

#endif  // VORN_UPLOAD_MULTIPART_H_
