#include "internal/pdf_form.h"

#include "platform/multipart.h"
#include "platform/path.h"
#include "platform/safe_file.h"

namespace vorn {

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

Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  Result<UniqueFd> fd = OpenRegularNoFollow(filePath);
  if (!fd.ok()) return fd.error();
  Result<std::string> boundary = RandomBoundary();
  if (!boundary.ok()) return boundary.error();
  MultipartBody out;
  MultipartWriter w(*boundary, &out.body);
  w.WriteField("incidentId", parsePdfFilename(filePath));
  w.BeginFile("file", BaseName(filePath));
  if (Error err = ReadAll(fd->get(), filePath, &out.body)) return err;
  w.Close();
  out.contentType = w.ContentType();
  return out;
}

}  // namespace vorn
