// The incident JSON mapping: an incident file in the incident system's
// vocabulary becomes the body the API expects. Pure functions apart from
// reading the file; any thread (defaultFieldMapping is read-only).
#ifndef VORN_INTERNAL_MAPPER_H_
#define VORN_INTERNAL_MAPPER_H_

#include <string>

#include "platform/error.h"

namespace vorn {

// Reads, decodes, maps and encodes one incident file. The file is opened
// without following a final symbolic link. Decoding failures give
// "invalid JSON in <base name>: <decoder error>".
Result<std::string> buildJSONBody(const std::string& filePath);

}  // namespace vorn

#endif  // VORN_INTERNAL_MAPPER_H_
