/*
 * Assembles the multipart upload form for one PDF, with the id field derived from its path.
 * BuildMultipartBody opens the file, gets the text around it from BuildMultipartFrame, then joins
 * head, bytes and tail in memory. The first step that fails ends the build with its error.
 */
#include "upload/pdf_form.h"

#include "base/files.h"
#include "base/path.h"
#include "upload/multipart.h"

namespace vorn {

std::string ParsePdfFilename(const std::string& file_path) {
  std::string name = BaseName(file_path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  // Cut only once the extension is gone: "x.y_z.pdf" gives "x.y", while cutting at "_" first would
  // leave "x".
  size_t underscore = name.rfind('_');
  if (underscore != std::string::npos) name.resize(underscore);
  for (char& c : name) {
    if (c == '-') c = ' ';
  }
  return name;
}

Result<MultipartFrame> BuildMultipartFrame(const std::string& file_path) {
  Result<std::string> boundary = RandomBoundary();
  if (!boundary.ok()) return boundary.error();
  MultipartFrame out;
  MultipartWriter w(*boundary, &out.head);
  w.WriteField("incidentId", ParsePdfFilename(file_path));
  w.BeginFile("file", BaseName(file_path));
  // Close now writes to tail, which leaves the gap for the file's bytes after head.
  w.set_out(&out.tail);
  w.Close();
  out.content_type = w.ContentType();
  return out;
}

Result<MultipartBody> BuildMultipartBody(const std::string& file_path) {
  Result<UniqueFd> fd = OpenRegularNoFollow(file_path);
  if (!fd.ok()) return fd.error();
  Result<MultipartFrame> frame = BuildMultipartFrame(file_path);
  if (!frame.ok()) return frame.error();
  MultipartBody out;
  out.body = std::move(frame->head);
  if (Error err = ReadAll(fd->get(), file_path, &out.body); !err.ok())
    return err;
  out.body += frame->tail;
  out.content_type = std::move(frame->content_type);
  return out;
}

}  // namespace vorn
