#include "upload/mapper.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace vorn {

const std::vector<FieldMapping> kDefaultFieldMapping = {
    {"incidentId", "casenumber"},         {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},        {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"}, {"incidentInfo", "caseinfo"},
};

namespace {

// Follows the document as it is read and keeps only what the mapping uses:
// for each row of kDefaultFieldMapping the compact text of the value its
// source path resolves to, and the "incidentInformed" entries, encoded as
// they are completed. A later duplicate of any key on a path starts that
// path's result afresh: the last duplicate wins.
class MappingHandler : public JsonHandler {
 public:
  // value_room: what a kept value's text is expected to need at most (the
  // input's size), reserved while it is written.
  MappingHandler(const std::vector<FieldMapping>& mapping, size_t value_room)
      : value_room_(value_room) {
    for (const FieldMapping& row : mapping) {
      Row r;
      r.target = row.target;
      std::string_view path = row.source;
      for (size_t dot; (dot = path.find('.')) != std::string_view::npos;) {
        r.parts.push_back(path.substr(0, dot));
        path = path.substr(dot + 1);
      }
      r.parts.push_back(path);
      rows_.push_back(std::move(r));
    }
  }

  // The top-level value's kind (null when the document was empty).
  JsonKind top_kind() const { return top_kind_; }

  // Feeds the kept values to out as the members of the output object.
  void WriteOutput(JsonCompactWriter* out) {
    size_t room = 2;
    for (const Row& r : rows_)
      room += r.value ? r.target.size() + r.value->size() + 4 : 0;
    room += informed_.size() + 24;
    out->Reserve(room);
    out->BeginObject();
    for (Row& r : rows_) {
      if (!r.value) continue;
      std::string key = r.target;
      out->Key(&key);
      out->RawValue(*r.value);
      r.value.reset();  // one copy at a time
    }
    if (!informed_.empty()) {
      std::string key = "incidentInformed";
      out->Key(&key);
      informed_.push_back(']');
      out->RawValue(informed_);
    }
    out->End();
  }

  void BeginArray() override {
    ValueStarts(JsonKind::kArray);
    if (role_ == Role::kDepartments) departments_open_ = true;
    if (role_ == Role::kVehicles) vehicles_open_ = true;
    role_ = Role::kNone;
    for (Capture& c : captures_) c.writer->BeginArray();
    ++depth_;
  }
  void BeginObject() override {
    ValueStarts(JsonKind::kObject);
    // Departments are the objects directly inside the departments array
    // (depth 2), vehicles those inside a department's vehicle list (4).
    if (departments_open_ && depth_ == 2) {
      in_department_ = true;
      name_.clear();
      vehicles_.clear();
    }
    if (vehicles_open_ && depth_ == 4) {
      in_vehicle_ = true;
      vehicle_name_.clear();
    }
    role_ = Role::kNone;
    for (Capture& c : captures_) c.writer->BeginObject();
    ++depth_;
  }
  void Key(std::string* key) override {
    for (Capture& c : captures_) c.writer->Key(key);
    for (Row& r : rows_) {
      if (depth_ != r.matched + 1 || *key != r.parts[r.matched]) continue;
      r.value.reset();
      if (r.matched + 1 == r.parts.size()) {
        r.take_next = true;
      } else {
        r.descend_next = true;
      }
    }
    role_ = Role::kNone;
    if (depth_ == 1 && *key == "caseDepartments") {
      informed_.clear();
      role_ = Role::kDepartments;
    } else if (depth_ == 3 && in_department_ && *key == "viewName") {
      name_.clear();
      role_ = Role::kDepartmentName;
    } else if (depth_ == 3 && in_department_ && *key == "caseVehicles") {
      vehicles_.clear();
      role_ = Role::kVehicles;
    } else if (depth_ == 5 && in_vehicle_ && *key == "viewName") {
      vehicle_name_.clear();
      role_ = Role::kVehicleName;
    }
  }
  void End() override {
    for (Capture& c : captures_) c.writer->End();
    --depth_;
    ValueEnds();
    for (Row& r : rows_) {
      if (r.matched > 0 && depth_ == r.matched) --r.matched;
    }
    if (depth_ == 4 && in_vehicle_) {
      in_vehicle_ = false;
      if (!vehicle_name_.empty()) {
        if (!vehicles_.empty()) vehicles_ += ", ";
        vehicles_ += vehicle_name_;
      }
    } else if (depth_ == 3 && vehicles_open_) {
      vehicles_open_ = false;
    } else if (depth_ == 2 && in_department_) {
      in_department_ = false;
      EndDepartment();
    } else if (depth_ == 1 && departments_open_) {
      departments_open_ = false;
    }
  }
  void String(std::string* s) override {
    ValueStarts(JsonKind::kString);
    if (role_ == Role::kDepartmentName) name_ = *s;
    if (role_ == Role::kVehicleName) vehicle_name_ = *s;
    role_ = Role::kNone;
    for (Capture& c : captures_) c.writer->String(s);
    ValueEnds();
  }
  void Number(double n) override {
    Scalar(JsonKind::kNumber);
    for (Capture& c : captures_) c.writer->Number(n);
    ValueEnds();
  }
  void Bool(bool b) override {
    Scalar(JsonKind::kBool);
    for (Capture& c : captures_) c.writer->Bool(b);
    ValueEnds();
  }
  void Null() override {
    Scalar(JsonKind::kNull);
    for (Capture& c : captures_) c.writer->Null();
    ValueEnds();
  }

 private:
  struct Row {
    std::string target;
    std::vector<std::string_view> parts;  // the source path's keys
    // Leading parts whose objects are open: the object holding
    // parts[matched] is the container at depth matched + 1.
    size_t matched = 0;
    bool take_next = false;     // the next value is this row's value
    bool descend_next = false;  // the next value, if an object, is on the path
    std::optional<std::string> value;  // its compact text, once complete
  };
  struct Capture {
    size_t row;
    size_t depth;  // where the captured value sits
    std::unique_ptr<JsonCompactWriter> writer;
  };
  // What the next value means to "incidentInformed".
  enum class Role {
    kNone,
    kDepartments,
    kDepartmentName,
    kVehicles,
    kVehicleName
  };

  void Scalar(JsonKind kind) {
    ValueStarts(kind);
    role_ = Role::kNone;
  }

  void ValueStarts(JsonKind kind) {
    if (depth_ == 0) top_kind_ = kind;
    for (size_t i = 0; i < rows_.size(); ++i) {
      Row& r = rows_[i];
      if (r.descend_next && kind == JsonKind::kObject) ++r.matched;
      r.descend_next = false;
      if (r.take_next) {
        r.take_next = false;
        auto writer = std::make_unique<JsonCompactWriter>();
        // A string's text is reserved by its writer, knowing its size.
        if (kind == JsonKind::kArray || kind == JsonKind::kObject) {
          writer->Reserve(value_room_);
        }
        captures_.push_back(Capture{i, depth_, std::move(writer)});
      }
    }
  }

  // Keeps the captures whose value is now complete.
  void ValueEnds() {
    for (size_t i = 0; i < captures_.size();) {
      Capture& c = captures_[i];
      if (c.depth != depth_ || !c.writer->done()) {
        ++i;
        continue;
      }
      Result<std::string> text = c.writer->Finish();
      // A writer fails only on an out-of-range number, which fails the
      // whole read as well.
      std::string& value = rows_[c.row].value.emplace(
          text.ok() ? std::move(*text) : std::string());
      if (value.capacity() > 2 * value.size() + 4096) value.shrink_to_fit();
      captures_.erase(captures_.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  void EndDepartment() {
    std::string entry = name_;
    if (!vehicles_.empty()) entry += " (" + vehicles_ + ")";
    if (entry.empty()) return;
    informed_.push_back(informed_.empty() ? '[' : ',');
    AppendJsonString(&informed_, entry);
  }

  size_t value_room_;
  size_t depth_ = 0;  // open containers
  JsonKind top_kind_ = JsonKind::kNull;
  std::vector<Row> rows_;
  std::vector<Capture> captures_;

  Role role_ = Role::kNone;
  bool departments_open_ = false;  // the last "caseDepartments" array
  bool in_department_ = false;
  bool vehicles_open_ = false;  // the department's last "caseVehicles" array
  bool in_vehicle_ = false;
  std::string name_;          // the department's last "viewName", if a string
  std::string vehicles_;      // its vehicle names so far, joined
  std::string vehicle_name_;  // the vehicle's last "viewName", if a string
  std::string informed_;      // the entries' array text so far, unclosed
};

std::string MiB(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The whole file, refusing one over the limit by its size before reading
// and stopping at the limit when it grows while being read.
Result<std::string> ReadIncidentFile(int fd, const std::string& file_path,
                                     std::optional<int64_t> known_size) {
  int64_t size = 0;
  if (known_size) {
    size = *known_size;
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) return Error::FromErrno("stat", file_path, errno);
    size = st.st_size;
  }
  auto too_large = [file_path](int64_t seen) {
    return Error(BaseName(file_path) + " is " + std::to_string(seen) +
                 " bytes, larger than the " + MiB(kMaxIncidentFileBytes) +
                 " limit for incident files");
  };
  if (size > kMaxIncidentFileBytes) return too_large(size);
  // One byte beyond the limit is enough to know it was passed.
  constexpr size_t kCap = static_cast<size_t>(kMaxIncidentFileBytes) + 1;
  std::string data;
  data.resize(static_cast<size_t>(size > 0 ? size : 0) + 1);
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (data.size() == kCap) {
        return Error(BaseName(file_path) + " grew past the " +
                     MiB(kMaxIncidentFileBytes) +
                     " limit for incident files while it was read");
      }
      data.resize(std::min(kCap, data.size() + 65536));
    }
    ssize_t n = read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", file_path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  return data;
}

}  // namespace

Result<std::string> MapJsonText(std::string text, const std::string& file_name,
                                const std::vector<FieldMapping>& mapping) {
  std::string prefix = "invalid JSON in " + file_name + ": ";
  MappingHandler kept(mapping, text.size());
  Error err = ReadJsonEvents(text, &kept);
  std::string().swap(text);  // the input's memory is free for the output
  if (!err.ok()) return Error::Wrap(prefix, err);
  if (kept.top_kind() != JsonKind::kObject &&
      kept.top_kind() != JsonKind::kNull) {
    return Error::Wrap(
        prefix, Error(std::string("cannot decode ") +
                      JsonKindName(kept.top_kind()) + " into an object"));
  }
  JsonCompactWriter out;
  kept.WriteOutput(&out);
  return out.Finish();
}

Result<std::string> BuildJsonBody(int fd, const std::string& file_path,
                                  std::optional<int64_t> size) {
  Result<std::string> data = ReadIncidentFile(fd, file_path, size);
  if (!data.ok()) return data.error();
  return MapJsonText(std::move(*data), BaseName(file_path));
}

Result<std::string> BuildJsonBody(const std::string& file_path) {
  Result<UniqueFd> fd = OpenRegularNoFollow(file_path);
  if (!fd.ok()) return fd.error();
  return BuildJsonBody(fd->get(), file_path);
}

}  // namespace vorn
