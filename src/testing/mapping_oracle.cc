/*
 * Parses the text into a tree, copies the mapped values into a new object and encodes that
 * compactly. Parse errors and wrong top-level kinds return early under one shared prefix. The tree
 * mapping resolves each row's dotted path from the root, then adds the list built from the
 * departments. Lookups return pointers into the parsed tree, so the tree must outlive them.
 */
#include "testing/mapping_oracle.h"

#include <utility>

namespace vorn::testing {

Result<std::string> OracleMapText(std::string_view text,
                                  const std::string& file_name,
                                  const std::vector<FieldMapping>& mapping) {
  std::string prefix = "invalid JSON in " + file_name + ": ";
  Result<JsonValue> doc = ParseJson(text);
  if (!doc.ok()) return Error::Wrap(prefix, doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return Error::Wrap(
        prefix, Error(std::string("cannot decode ") +
                      JsonValue::KindName(doc->kind()) + " into an object"));
  }
  return EncodeJsonCompact(OracleMapTree(&*doc, mapping));
}

JsonValue OracleMapTree(const JsonValue* source,
                        const std::vector<FieldMapping>& mapping) {
  JsonValue out = JsonValue::MakeObject();
  for (const FieldMapping& row : mapping) {
    // nullptr means not found and leaves the target out, while a found null is copied as null.
    if (const JsonValue* v = OracleResolvePath(source, row.source)) {
      out.Set(row.target, *v);
    }
  }
  std::vector<std::string> informed = OracleInformed(source);
  if (!informed.empty()) {
    JsonValue::Array list;
    for (std::string& s : informed)
      list.push_back(JsonValue::String(std::move(s)));
    out.Set("incidentInformed", JsonValue::MakeArray(std::move(list)));
  }
  return out;
}

const JsonValue* OracleResolvePath(const JsonValue* data,
                                   std::string_view path) {
  // Takes one name per round. For "a.b", dot is 1: "a" is looked up and must be an object, then
  // "b" is sought in it. Without a dot, substr(0, npos) takes the whole rest, and the value found
  // is returned whatever its kind.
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

std::vector<std::string> OracleInformed(const JsonValue* source) {
  std::vector<std::string> out;
  const JsonValue* departments =
      source != nullptr ? source->Find("caseDepartments") : nullptr;
  if (departments == nullptr || !departments->is_array()) return out;
  for (const JsonValue& dep : departments->array()) {
    if (!dep.is_object()) continue;
    const JsonValue* name = dep.Find("viewName");
    // A department without a name still gives an entry when it has vehicles: with V1 alone the
    // entry is " (V1)".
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
    if (!vehicles.empty()) entry += " (" + vehicles + ")";
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vorn::testing
