/*
 * Builds multipart/form-data bodies that carry a file and an incident id taken from its name.
 * buildMultipartFrame produces only the bytes around the content, and buildMultipartBody places
 * the file's content between them.
 */
#include "internal/pdf_form.h"

#include "platform/files.h"
#include "platform/multipart.h"
#include "platform/path.h"

namespace vorn {

// Cuts at the last dot, then at the last underscore: "12-3_x_final.pdf" becomes "12-3_x" and then
// "12 3_x". A name without either is kept whole apart from its hyphens.
std::string parsePdfFilename(const std::string& filePath) {
  std::string name = BaseName(filePath);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  size_t underscore = name.rfind('_');
  if (underscore != std::string::npos) name.resize(underscore);
  for (char& c : name) {
    if (c == '-') c = ' ';
  }
  return name;
}

Result<MultipartFrame> buildMultipartFrame(const std::string& filePath) {
  Result<std::string> boundary = RandomBoundary();
  if (!boundary.ok()) return boundary.error();
  MultipartFrame out;
  MultipartWriter w(*boundary, &out.head);
  w.WriteField("incidentId", parsePdfFilename(filePath));
  w.BeginFile("file", BaseName(filePath));
  // Everything written from here on belongs after the file's content, so the switch must come
  // between BeginFile and Close.
  w.set_out(&out.tail);
  w.Close();
  out.contentType = w.ContentType();
  return out;
}

Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  Result<UniqueFd> fd = OpenRegularNoFollow(filePath);
  if (!fd.ok()) return fd.error();
  Result<MultipartFrame> frame = buildMultipartFrame(filePath);
  if (!frame.ok()) return frame.error();
  MultipartBody out;
  out.body = std::move(frame->head);
  // The body already holds the head, so this read has to append to it.
  if (Error err = ReadAll(fd->get(), filePath, &out.body)) return err;
  out.body += frame->tail;
  out.contentType = std::move(frame->contentType);
  return out;
}

}  // namespace vorn
