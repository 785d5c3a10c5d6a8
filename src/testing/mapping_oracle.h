// The incident mapping done the plain way, for tests and fuzzers (linked
// into them only): the whole document decoded into a tree, the mapped
// object built from it and encoded. The program maps as it reads
// (MapJsonText, BuildJsonBody) and must give the same bytes and the same
// errors for every input. Pure functions; any thread.
#ifndef VORN_TESTING_MAPPING_ORACLE_H_
#define VORN_TESTING_MAPPING_ORACLE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/json_tree.h"
#include "upload/mapper.h"

namespace vorn::testing {

// What MapJsonText gives for text: the body, or the error
// "invalid JSON in <file_name>: ...".
Result<std::string> OracleMapText(
    std::string_view text, const std::string& file_name,
    const std::vector<FieldMapping>& mapping = kDefaultFieldMapping);

// The output object for a decoded input object (nullptr or null: empty).
JsonValue OracleMapTree(
    const JsonValue* source,
    const std::vector<FieldMapping>& mapping = kDefaultFieldMapping);

// The value at a dotted path, or nullptr when it is not found. A found null
// is a JsonValue of kind null, not nullptr.
const JsonValue* OracleResolvePath(const JsonValue* data,
                                   std::string_view path);

// The "incidentInformed" entries: "<department> (<vehicle>, ...)" per
// department in order; empty entries are skipped.
std::vector<std::string> OracleInformed(const JsonValue* source);

}  // namespace vorn::testing

#endif  // VORN_TESTING_MAPPING_ORACLE_H_
