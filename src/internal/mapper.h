// The incident JSON mapping: an incident file in the incident system's
// vocabulary becomes the body the API expects. Pure functions apart from
// reading the file; any thread (defaultFieldMapping is read-only).
#ifndef VORN_INTERNAL_MAPPER_H_
#define VORN_INTERNAL_MAPPER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace vorn {

// Target key (output) to source path (input, object keys joined by ".").
struct FieldMapping {
  std::string target;
  std::string source;
};
extern const std::vector<FieldMapping> defaultFieldMapping;

// Reads, decodes, maps and encodes one incident file. The file is opened
// without following a final symbolic link. Decoding failures, and a top
// level that is neither an object nor null, give
// "invalid JSON in <base name>: <decoder error>" with the cause attached.
Result<std::string> buildJSONBody(const std::string& filePath);

// The output object for a decoded input object (nullptr or null: empty).
JsonValue applyMapping(const JsonValue* source);

// The value at a dotted path, or nullptr when it is not found. A found null
// is a JsonValue of kind null, not nullptr.
const JsonValue* resolvePath(const JsonValue* data, std::string_view path);

// The "incidentInformed" entries: "<department> (<vehicle>, ...)" per
// department in order; empty entries are skipped.
std::vector<std::string> buildInformed(const JsonValue* source);

}  // namespace vorn

#endif  // VORN_INTERNAL_MAPPER_H_
