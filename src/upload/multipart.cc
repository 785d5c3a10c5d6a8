/*
 * Builds a multipart/form-data body by appending to a string the caller owns. Parts begin through
 * Delimiter, which uses first_ to tell whether earlier content still needs its CR LF, and Close
 * has to come last because it writes the end marker. Names are escaped, while values and the
 * boundary go in unchanged.
 */
#include "upload/multipart.h"

#include "base/random.h"

namespace vorn {

Result<std::string> RandomBoundary() { return RandomHex(30); }

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw CR or LF would break the header line in the middle of the quoted name.
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string MultipartWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Every part after the first starts on a new line: the CR LF that ends the
// previous part's content belongs to the delimiter.
void MultipartWriter::Delimiter() {
  if (!first_) out_->append("\r\n");
  first_ = false;
  out_->append("--").append(boundary_).append("\r\n");
}

void MultipartWriter::WriteField(std::string_view name,
                                 std::string_view value) {
  Delimiter();
  out_->append("Content-Disposition: form-data; name=\"")
      .append(EscapeQuotes(name))
      .append("\"\r\n\r\n")
      .append(value);
}

void MultipartWriter::BeginFile(std::string_view field,
                                std::string_view filename) {
  Delimiter();
  out_->append("Content-Disposition: form-data; name=\"")
      .append(EscapeQuotes(field))
      .append("\"; filename=\"")
      .append(EscapeQuotes(filename))
      .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
}

void MultipartWriter::Close() {
  // With no part written there is no content to end, so the body is the closing line alone.
  if (!first_) out_->append("\r\n");
  out_->append("--").append(boundary_).append("--\r\n");
}

}  // namespace vorn
