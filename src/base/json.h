// JSON reading and writing without a tree: the reader hands a document on
// as events, the compact writer writes one from events, and the string
// escaper and number formatter serve the program's own writers (the
// configuration file, request bodies, log records).
//
// Strings are byte strings that the reader always delivers as valid UTF-8;
// numbers are 64-bit floats (the sign of -0 is kept). The reader keeps its
// open containers on a heap stack: no nesting depth, including its limit of
// 10000 levels, can overflow the stack.
//
// Pure functions and single-owner objects: any thread.
#ifndef VORN_BASE_JSON_H_
#define VORN_BASE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

// The kinds of JSON values.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
const char* JsonKindName(JsonKind kind);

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

// Receives a document from ReadJsonEvents part by part, in document order:
// a value is one scalar call or a Begin call, the container's items and End;
// an object's items are Key followed by the member's value. Handlers cannot
// fail: they only record what they need. The strings passed in belong to the
// reader's scratch space and may be taken (moved from).
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void BeginArray() = 0;
  virtual void BeginObject() = 0;
  virtual void Key(std::string* key) = 0;
  // Closes the innermost open array or object.
  virtual void End() = 0;
  virtual void String(std::string* s) = 0;
  virtual void Number(double n) = 0;
  virtual void Bool(bool b) = 0;
  virtual void Null() = 0;
};

// Reads exactly one JSON value surrounded only by JSON white space (space,
// tab, CR, LF; no byte-order mark), handing it to handler as it is read. The
// syntax of the whole text is checked before any range error is reported.
// Invalid UTF-8 bytes and lone escaped surrogates become U+FFFD; numbers too
// small for a float become 0 (keeping the sign); too large ones arrive as
// +/-infinity and fail the read at its end when range errors are on. The
// error carries a JsonErrorDetail. The text must stay valid during the call.
// After an error the events seen so far describe an unfinished document and
// are to be discarded. Memory: the nesting stack and one scratch string.
Error ReadJsonEvents(std::string_view text, JsonHandler* handler,
                     const JsonReadOptions& options = {});

// Writes the compact text of one value from its events: no white space,
// object keys in ascending byte order at every level, each key once with its
// last value. Arrays, strings and numbers are written as they come; an open
// object holds its members' bytes plus 8 bytes of bookkeeping each until it
// closes and is written in key order. Values whose text would pass 4 GiB are
// refused. Single owner; any thread.
class JsonCompactWriter : public JsonHandler {
 public:
  JsonCompactWriter();
  ~JsonCompactWriter() override;

  // Room for n bytes of output, to spare the copies of growing into it.
  void Reserve(size_t n);
  // Takes the compact text of a value written elsewhere, as if its events
  // had been fed here.
  void RawValue(std::string_view compact);
  // True once one whole value has been written.
  bool done() const { return done_; }
  // The text, once done(). Fails on a non-finite number or a text too large;
  // the writer is spent afterwards.
  Result<std::string> Finish();

  void BeginArray() override;
  void BeginObject() override;
  void Key(std::string* key) override;
  void End() override;
  void String(std::string* s) override;
  void Number(double n) override;
  void Bool(bool b) override;
  void Null() override;

 private:
  struct Frame;
  // 32-bit offsets halve the bookkeeping of wide objects; Key refuses texts
  // that outgrow them.
  struct Member {
    uint32_t off;      // where the raw key starts in out_
    uint32_t key_len;  // the value's text follows the key
  };
  // Starts an item: the separator in an array, the member record in an
  // object.
  void BeginItem();
  void EndItem();
  void CloseObject();

  std::string out_;
  std::vector<Frame> frames_;
  // Of every open object, innermost last; in blocks, so that growing never
  // holds an old and a new copy at once.
  std::deque<Member> members_;
  Error error_;
  bool done_ = false;
};

// The two escapings of JSON strings this program writes. Both escape the
// quotation mark and backslash, \n \r \t, other controls as \u00xx, U+2028 and
// U+2029 as \u2028 and \u2029, write each byte that is not part of valid UTF-8
// as \ufffd and everything else as is.
enum class JsonStringStyle {
  // Documents (the configuration file, request bodies): also \b and \f,
  // and < > & as \u003c \u003e \u0026.
  kDocument,
  // Log records: backspace and form feed as \u0008 and \u000c, < > &
  // unchanged.
  kLogRecord,
};

// Appends the quoted, escaped form of s.
void AppendJsonString(std::string* out, std::string_view s,
                      JsonStringStyle style = JsonStringStyle::kDocument);

// The shortest text that reads back to n: plain notation for 0 and for
// magnitudes in [1e-6, 1e21), otherwise d[.ddd]e-N / d[.ddd]e+NN. n must be
// finite.
std::string FormatJsonNumber(double n);

}  // namespace vorn

#endif  // VORN_BASE_JSON_H_
