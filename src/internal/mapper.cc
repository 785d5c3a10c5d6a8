/*
 * Turns an incident file into the JSON body to send. buildJSONBody reads and parses the file,
 * applyMapping builds a new object from the parsed one, and the result is encoded compactly.
 * applyMapping copies the values named in defaultFieldMapping through resolvePath and adds the
 * department list from buildInformed. Input keys that neither step looks up are dropped.
 */
#include "internal/mapper.h"

#include "platform/path.h"
#include "platform/safe_file.h"

namespace vorn {

const std::vector<FieldMapping> defaultFieldMapping = {
    {"incidentId", "casenumber"},         {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},        {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"}, {"incidentInfo", "caseinfo"},
};

Result<std::string> buildJSONBody(const std::string& filePath) {
  Result<std::string> data = ReadRegularFile(filePath);
  if (!data.ok()) return data.error();
  std::string prefix = "invalid JSON in " + BaseName(filePath) + ": ";
  Result<JsonValue> doc = ParseJson(*data);
  if (!doc.ok()) return Error::Wrap(prefix, doc.error());
  // A top-level null passes and ends up as an empty object; arrays, strings, numbers and booleans
  // are refused.
  if (!doc->is_object() && !doc->is_null()) {
    return Error::Wrap(prefix,
                       Error(std::string("cannot decode ") +
                             JsonValue::KindName(doc->kind()) +
                             " into an object"));
  }
  return EncodeJsonCompact(applyMapping(&*doc));
}

JsonValue applyMapping(const JsonValue* source) {
  JsonValue out = JsonValue::MakeObject();
  for (const FieldMapping& row : defaultFieldMapping) {
    // Only a missing path is skipped. A null that is present is copied, so {"casenumber":null}
    // gives {"incidentId":null}.
    if (const JsonValue* v = resolvePath(source, row.source)) {
      out.Set(row.target, *v);
    }
  }
  std::vector<std::string> informed = buildInformed(source);
  if (!informed.empty()) {
    JsonValue::Array list;
    for (std::string& s : informed) list.push_back(JsonValue::String(std::move(s)));
    out.Set("incidentInformed", JsonValue::MakeArray(std::move(list)));
  }
  return out;
}

// Takes one key per round. For "a.b" it finds "a", requires an object, then looks up "b" in it and
// returns that. Without a dot, substr(0, npos) is the whole remaining path, so that lookup is the
// last. The result points into data and lives no longer than it does.
const JsonValue* resolvePath(const JsonValue* data, std::string_view path) {
  for (;;) {
    if (data == nullptr) return nullptr;
    size_t dot = path.find('.');
    const JsonValue* v = data->Find(path.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    if (!v->is_object()) return nullptr;
    data = v;
    path = path.substr(dot + 1);
  }
}

std::vector<std::string> buildInformed(const JsonValue* source) {
  std::vector<std::string> out;
  const JsonValue* departments =
      source != nullptr ? source->Find("caseDepartments") : nullptr;
  if (departments == nullptr || !departments->is_array()) return out;
  for (const JsonValue& dep : departments->array()) {
    if (!dep.is_object()) continue;
    const JsonValue* name = dep.Find("viewName");
    std::string entry = name != nullptr && name->is_string() ? name->str() : "";
    std::string vehicles;
    const JsonValue* list = dep.Find("caseVehicles");
    if (list != nullptr && list->is_array()) {
      for (const JsonValue& veh : list->array()) {
        if (!veh.is_object()) continue;
        const JsonValue* vname = veh.Find("viewName");
        if (vname == nullptr || !vname->is_string() || vname->str().empty()) {
          continue;
        }
        if (!vehicles.empty()) vehicles += ", ";
        vehicles += vname->str();
      }
    }
    // A department without a name still gets an entry if it has a named vehicle: " (Engine 1)",
    // with the leading space. With neither, the entry stays empty and is dropped.
    if (!vehicles.empty()) entry += " (" + vehicles + ")";
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vorn
