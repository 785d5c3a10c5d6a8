// A JSON value tree for tests and fuzzers (linked into them only): the
// plain, whole-document form that the program's streaming reader and writer
// are checked against.
//
// JsonValue is a tree owned by value: copying copies the whole tree, moving
// is cheap. Objects keep their members in document order, duplicates
// included; lookups (Find, Set) and the compact writer treat a key that
// occurs more than once as having its last value.
//
// Every operation here is iterative: no nesting depth, including the
// reader's limit of 10000 levels, can overflow the stack, neither while
// reading, writing, copying, comparing nor destroying a value.
//
// Pure functions and plain values: any thread may use them; a single value
// must not be changed while another thread reads it.
#ifndef VORN_TESTING_JSON_TREE_H_
#define VORN_TESTING_JSON_TREE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorn::testing {

struct JsonMember;

class JsonValue {
 public:
  using Kind = JsonKind;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() noexcept;  // null
  static JsonValue Null();
  static JsonValue Bool(bool b);
  static JsonValue Number(double n);
  static JsonValue String(std::string s);
  // Empty containers, or containers holding the given items.
  static JsonValue MakeArray();
  static JsonValue MakeArray(Array items);
  static JsonValue MakeObject();
  static JsonValue MakeObject(Object members);

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // The payload of each kind; meaningful only for values of that kind
  // (false, 0, empty otherwise).
  bool bool_value() const { return bool_; }
  double number() const { return number_; }
  const std::string& str() const { return string_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  // Object lookup: the value of the last member named key (exact bytes), or
  // nullptr when there is none or this is not an object.
  const JsonValue* Find(std::string_view key) const;
  // Sets the last member named key to value, or appends a member. Turns a
  // non-object value into an empty object first.
  void Set(std::string key, JsonValue value);

  // Structural equality: same kinds, numbers compare with == (so 0 == -0),
  // objects member by member in stored order.
  bool operator==(const JsonValue& other) const;

  static const char* KindName(Kind kind) { return JsonKindName(kind); }

 private:
  void Swap(JsonValue& other) noexcept;
  // Deep copy into this (null) value without recursion.
  void CopyFrom(const JsonValue& src);
  // Moves every descendant out so that destruction never recurses.
  void Flatten() noexcept;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  Array array_;
  Object object_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember& other) const = default;
};

// The tree of a text, read by ReadJsonEvents: the same acceptance and the
// same errors.
Result<JsonValue> ParseJson(std::string_view text,
                            const JsonReadOptions& options = {});

// Compact text: no white space, object keys in ascending byte order at every
// level, each key once with its last value. Fails only on a non-finite
// number.
Result<std::string> EncodeJsonCompact(const JsonValue& value);

// Indented text: one member or element per line, indent repeated per level,
// ": " after keys, members in their stored order, "[]" and "{}" for empty
// containers, no line feed at the end. Fails only on a non-finite number.
Result<std::string> EncodeJsonIndented(const JsonValue& value,
                                       std::string_view indent = "  ");

}  // namespace vorn::testing

#endif  // VORN_TESTING_JSON_TREE_H_
