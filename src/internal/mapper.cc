#include "internal/mapper.h"

#include "platform/safe_file.h"

namespace vorn {

// Placeholder until the JSON reader lands: passes the file through.
Result<std::string> buildJSONBody(const std::string& filePath) {
  return ReadRegularFile(filePath);
}

}  // namespace vorn
