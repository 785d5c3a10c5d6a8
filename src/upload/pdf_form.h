// The PDF upload body: a multipart form with the incident id taken from the
// file name and the file itself. Pure functions apart from reading the file;
// any thread.
#ifndef VORN_UPLOAD_PDF_FORM_H_
#define VORN_UPLOAD_PDF_FORM_H_

#include <string>

#include "base/error.h"

namespace vorn {

// The incident id in a PDF's file name: the base name without its last
// extension, cut before its last "_", with every "-" turned into a blank.
// "2024-0815_report.pdf" gives "2024 0815". May be empty.
std::string ParsePdfFilename(const std::string& file_path);

struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=<60 hex>"
};

// The form around the file's content, which goes between head and tail; no
// file is touched. Sending head, the file's bytes and tail gives exactly the
// body of BuildMultipartBody.
struct MultipartFrame {
  std::string head;
  std::string tail;
  std::string content_type;
};
Result<MultipartFrame> BuildMultipartFrame(const std::string& file_path);

// The form: text field "incidentId", then file field "file" named after the
// base name of file_path with the file's bytes. The file is opened without
// following a final symbolic link and must be a regular file. Holds the whole
// file in memory; the daemon streams the same form instead.
Result<MultipartBody> BuildMultipartBody(const std::string& file_path);

}  // namespace vorn

#endif  // VORN_UPLOAD_PDF_FORM_H_
