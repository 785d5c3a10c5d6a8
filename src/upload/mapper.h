// The incident JSON mapping: an incident file in the incident system's
// vocabulary becomes the body the API expects. Pure functions apart from
// reading the file; any thread (kDefaultFieldMapping is read-only).
#ifndef VORN_UPLOAD_MAPPER_H_
#define VORN_UPLOAD_MAPPER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn {

// Target key (output) to source path (input, object keys joined by ".").
struct FieldMapping {
  std::string target;
  std::string source;
};
extern const std::vector<FieldMapping> kDefaultFieldMapping;

// Incident files are far smaller than this; a larger one is refused before
// it is read, and reading stops when a file grows past it.
inline constexpr int64_t kMaxIncidentFileBytes = int64_t{16} << 20;

// Reads, decodes, maps and encodes one incident file. The body is a compact
// object (keys in byte order) holding, for each mapping row whose source
// path resolves, the target key with that value as it stands: the path's
// keys are looked up from the top-level object down through objects, the
// last member of a repeated key counting. When any department of the
// top-level "caseDepartments" array makes an entry, "incidentInformed"
// lists them in order: the department's string "viewName", followed by
// " (<vehicle>, ...)" naming the non-empty string "viewName" of each object
// in its "caseVehicles" array, if any; empty entries are skipped.
//
// The file is opened without following a final symbolic link. Decoding
// failures, and a top level that is neither an object nor null, give
// "invalid JSON in <base name>: <decoder error>" with the cause attached.
// A file over kMaxIncidentFileBytes gives "<base name> is N bytes, larger
// than the 16 MiB limit for incident files".
//
// Memory: the file's bytes, plus the text of the members the mapping uses
// (a small multiple of their size); the rest of the document is checked as
// it is read and dropped. No decoded tree is built.
Result<std::string> BuildJsonBody(const std::string& file_path);

// The same for a descriptor the caller opened (OpenRegularNoFollow); it is
// read from its current offset to its end. file_path names the file in
// errors; size is its st_size when the caller measured it already (the
// limit is still held while reading if the file grows). Any thread; meant
// for the upload workers.
Result<std::string> BuildJsonBody(int fd, const std::string& file_path,
                                  std::optional<int64_t> size = std::nullopt);

// The mapping of a whole incident text, as BuildJsonBody does it after
// reading; file_name goes into the error texts as given. The text's memory is
// released before the output is assembled.
Result<std::string> MapJsonText(
    std::string text, const std::string& file_name,
    const std::vector<FieldMapping>& mapping = kDefaultFieldMapping);

}  // namespace vorn

#endif  // VORN_UPLOAD_MAPPER_H_
