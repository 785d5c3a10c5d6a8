// JSON value model, reader and writers.
//
// JsonValue is a tree owned by value: copying copies the whole tree, moving
// is cheap. Objects keep their members in document order, duplicates
// included; lookups (Find, Set) and the compact writer treat a key that
// occurs more than once as having its last value. Numbers are 64-bit floats
// (the sign of -0 is kept). Strings are byte strings that the reader always
// delivers as valid UTF-8.
//
// Every operation here is iterative: no nesting depth, including the
// reader's limit of 10000 levels, can overflow the stack, neither while
// reading, writing, copying, comparing nor destroying a value.
//
// Pure functions and plain values: any thread may use them; a single value
// must not be changed while another thread reads it.
#ifndef VORN_PLATFORM_JSON_H_
#define VORN_PLATFORM_JSON_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace vorn {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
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

  // Human-readable name of a kind: "null", "bool", "number", "string",
  // "array", "object".
  static const char* KindName(Kind kind);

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

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr size_t kJsonMaxDepth = 10000;

struct JsonReadOptions {
  // When false, a number beyond the float range reads as +/-infinity
  // instead of failing the read (for callers that discard such values).
  bool number_range_errors = true;
};

// Where a reading error was found (a byte offset into the text).
struct JsonErrorDetail : ErrorDetail {
  explicit JsonErrorDetail(size_t off) : offset(off) {}
  size_t offset;
};

// Reads exactly one JSON value surrounded only by JSON white space (space,
// tab, CR, LF; no byte-order mark). The syntax of the whole text is checked
// before any range error is reported. Invalid UTF-8 bytes and lone escaped
// surrogates become U+FFFD; numbers too small for a float become 0 (keeping
// the sign); too large ones are an error. The error carries a
// JsonErrorDetail.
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

// The quoted, escaped form of s as both writers produce it: \" \\ \b \f \n
// \r \t, other controls as \u00xx, < > & as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, invalid UTF-8 bytes as \ufffd, everything else as is.
void AppendJsonString(std::string* out, std::string_view s);

// The shortest text that reads back to n: plain notation for 0 and for
// magnitudes in [1e-6, 1e21), otherwise d[.ddd]e-N / d[.ddd]e+NN. n must be
// finite.
std::string FormatJsonNumber(double n);

}  // namespace vorn

#endif  // VORN_PLATFORM_JSON_H_
