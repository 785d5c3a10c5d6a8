// The PDF file-name rule and the quoting of form names on arbitrary paths.
// The id is the base name with its last extension and its last "_" suffix
// cut off and "-" turned into blanks; the quoted name never holds a line
// break or an unescaped quotation mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "upload/multipart.h"
#include "upload/pdf_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  std::string id = vorn::ParsePdfFilename(path);
  std::string base = vorn::BaseName(path);
  if (id.size() > base.size()) abort();
  if (id.find('-') != std::string::npos) abort();
  for (size_t i = 0; i < id.size(); i++) {
    char want = base[i] == '-' ? ' ' : base[i];
    if (id[i] != want) abort();
  }
  // What was cut off starts with "_" or "." (or nothing was cut).
  if (id.size() < base.size() && base[id.size()] != '_' &&
      base[id.size()] != '.') {
    abort();
  }
  if (base != "/" && id.find('/') != std::string::npos) abort();

  std::string quoted = vorn::EscapeQuotes(base);
  if (quoted.find_first_of("\r\n") != std::string::npos) abort();
  for (size_t i = 0; i < quoted.size(); i++) {
    if (quoted[i] == '\\') {
      if (i + 1 >= quoted.size()) abort();
      i++;  // the escaped character
    } else if (quoted[i] == '"') {
      abort();
    }
  }
  return 0;
}
