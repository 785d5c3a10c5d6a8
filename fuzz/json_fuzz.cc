// Reads arbitrary bytes as JSON. Whatever reads must write, and what is
// written must read back to text that writes identically. Writing straight
// from the reader's events gives the same text as writing the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "testing/json_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::Result<vorn::testing::JsonValue> value = vorn::testing::ParseJson(text);
  if (!value.ok()) {
    if (value.error().text().empty()) abort();
    vorn::JsonCompactWriter writer;
    vorn::Error err = vorn::ReadJsonEvents(text, &writer);
    if (err.text() != value.error().text()) abort();
    return 0;
  }
  vorn::Result<std::string> compact = vorn::testing::EncodeJsonCompact(*value);
  vorn::JsonCompactWriter writer;
  if (vorn::ReadJsonEvents(text, &writer)) abort();
  vorn::Result<std::string> streamed = writer.Finish();
  if (!streamed.ok() || !compact.ok() || *streamed != *compact) abort();
  vorn::Result<std::string> indented =
      vorn::testing::EncodeJsonIndented(*value, "\t");
  if (!compact.ok() || !indented.ok()) abort();
  vorn::Result<vorn::testing::JsonValue> again =
      vorn::testing::ParseJson(*compact);
  if (!again.ok()) abort();
  vorn::Result<std::string> twice = vorn::testing::EncodeJsonCompact(*again);
  if (!twice.ok() || *twice != *compact) abort();
  vorn::Result<vorn::testing::JsonValue> from_indented =
      vorn::testing::ParseJson(*indented);
  if (!from_indented.ok() || !(*from_indented == *value)) abort();
  vorn::testing::JsonValue copy = *value;
  if (!(copy == *value)) abort();
  return 0;
}
