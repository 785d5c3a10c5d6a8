// Reads arbitrary bytes as JSON. Whatever reads must write, and what is
// written must read back to text that writes identically. Writing straight
// from the reader's events gives the same text as writing the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::Result<vorn::JsonValue> value = vorn::ParseJson(text);
  if (!value.ok()) {
    if (value.error().text().empty()) abort();
    vorn::JsonCompactWriter writer;
    vorn::Error err = vorn::ReadJsonEvents(text, &writer);
    if (err.text() != value.error().text()) abort();
    return 0;
  }
  vorn::Result<std::string> compact = vorn::EncodeJsonCompact(*value);
  vorn::JsonCompactWriter writer;
  if (vorn::ReadJsonEvents(text, &writer)) abort();
  vorn::Result<std::string> streamed = writer.Finish();
  if (!streamed.ok() || !compact.ok() || *streamed != *compact) abort();
  vorn::Result<std::string> indented = vorn::EncodeJsonIndented(*value, "\t");
  if (!compact.ok() || !indented.ok()) abort();
  vorn::Result<vorn::JsonValue> again = vorn::ParseJson(*compact);
  if (!again.ok()) abort();
  vorn::Result<std::string> twice = vorn::EncodeJsonCompact(*again);
  if (!twice.ok() || *twice != *compact) abort();
  vorn::Result<vorn::JsonValue> from_indented = vorn::ParseJson(*indented);
  if (!from_indented.ok() || !(*from_indented == *value)) abort();
  vorn::JsonValue copy = *value;
  if (!(copy == *value)) abort();
  return 0;
}
