// Whole incident file in, request body out. A body is always a compact JSON
// object with keys in ascending order and only the API's field names, and
// it reads back to itself; every failure is an "invalid JSON in" error. The
// streaming mapping gives exactly what the plain tree mapping gives, body or
// error text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/path.h"
#include "testing/json_tree.h"
#include "testing/mapping_oracle.h"
#include "upload/mapper.h"

namespace {

std::string FilePath() {
  static std::string path = [] {
    char tmpl[] = "/tmp/vorn-mapping-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = FilePath();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  close(fd);

  vorn::Result<std::string> body = vorn::BuildJsonBody(path);

  std::string text(reinterpret_cast<const char*>(data), size);
  vorn::Result<std::string> want =
      vorn::testing::OracleMapText(text, vorn::BaseName(path));
  if (body.ok() != want.ok()) abort();
  if (body.ok() ? *body != *want : body.error().text() != want.error().text()) {
    abort();
  }

  if (!body.ok()) {
    if (body.error().text().rfind("invalid JSON in ", 0) != 0) abort();
    return 0;
  }
  vorn::Result<vorn::testing::JsonValue> out = vorn::testing::ParseJson(*body);
  if (!out.ok() || !out->is_object()) abort();
  static const std::set<std::string> kKeys = {
      "incidentCategory", "incidentId",    "incidentInfo", "incidentInformed",
      "incidentLocation", "incidentStart", "incidentTitle"};
  std::string previous;
  for (const vorn::testing::JsonMember& m : out->object()) {
    if (!kKeys.count(m.key) || (!previous.empty() && m.key <= previous)) {
      abort();
    }
    previous = m.key;
  }
  if (const vorn::testing::JsonValue* informed =
          out->Find("incidentInformed")) {
    if (!informed->is_array() || informed->array().empty()) abort();
    for (const vorn::testing::JsonValue& s : informed->array()) {
      if (!s.is_string() || s.str().empty()) abort();
    }
  }
  vorn::Result<std::string> again = vorn::testing::EncodeJsonCompact(*out);
  if (!again.ok() || *again != *body) abort();
  return 0;
}
