/*
 * Turns JSON text into events in one pass, and turns events, strings and numbers back into text.
 * ReadJsonEvents runs a Parser that calls the handler while it is still checking syntax, so a
 * handler may have seen part of a document that later fails. JsonCompactWriter is itself such a
 * handler: connected to the reader, it rewrites a document with sorted, unique keys. It needs
 * balanced Begin and End calls and a Key before each member's value, and it holds back its errors
 * until Finish. Its strings and numbers go through AppendJsonString and FormatJsonNumber, which
 * can also be called alone.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/text.h"

namespace vorn {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// Narrower than isspace, which also accepts vertical tab and form feed.
bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as error texts show it: 'x', '\n', '\x00', '\xef'.
std::string QuoteChar(char ch) {
  return QuoteString(std::string_view(&ch, 1), '\'');
}

// A single-use reader over borrowed text. pos_ is the one cursor shared by all the Parse methods:
// each starts at the first byte of its item, leaves pos_ just behind it on success, and leaves it
// at the offending byte on a syntax error.
class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options,
         JsonHandler* handler)
      : text_(text), options_(options), handler_(handler) {}

  Error Run();

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Needs !AtEnd(); there is no bounds check here.
  char Peek() const { return text_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(Peek())) ++pos_;
  }
  // Records the current pos_ as the error's offset, so callers must move the cursor to the byte to
  // blame before calling.
  Error Fail(const std::string& text) const {
    return Error(text, std::make_shared<JsonErrorDetail>(pos_));
  }
  Error FailEnd() const { return Fail("unexpected end of JSON input"); }
  // Also covers the end of the text, so callers can use it without telling a missing byte from a
  // wrong one.
  Error FailChar(const char* context) const {
    if (AtEnd()) return FailEnd();
    return Fail("invalid character " + QuoteChar(Peek()) + " " + context);
  }

  Error ParseString(std::string* out);
  Error ParseNumber(double* out);
  Error ParseLiteral(std::string_view word);
  // Reads a member name and its colon and hands the name on; pos_ is at the
  // opening quote.
  Error ParseKey();

  std::string_view text_;
  JsonReadOptions options_;
  JsonHandler* handler_;
  size_t pos_ = 0;
  std::string scratch_;  // the string being read, reused for the next
  Error range_error_;    // first number out of range, reported after syntax
};

// Compares byte by byte so that the error points at the first difference: "trux" fails at the 'x',
// expecting 'e', while "tru" reports an unexpected end.
Error Parser::ParseLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (AtEnd()) return FailEnd();
    if (Peek() != word[i]) {
      std::string ctx = "in literal " + std::string(word) + " (expecting " +
                        QuoteChar(word[i]) + ")";
      return FailChar(ctx.c_str());
    }
  }
  return Error();
}

// Appends the decoded string to out without clearing it. Each turn of the loop copies a plain run
// and then handles the one byte that stopped it: closing quote, control byte, non-ASCII byte or
// backslash.
Error Parser::ParseString(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    // Copy the run of plain bytes in one go.
    size_t run = pos_;
    while (run < text_.size()) {
      auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (AtEnd()) return FailEnd();
    auto c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      ++pos_;
      return Error();
    }
    if (c < 0x20) return FailChar("in string literal");
    if (c >= 0x80) {
      char32_t r = 0;
      size_t len = DecodeUtf8(text_, pos_, &r);
      // A length of 0 means no valid sequence starts here. Only one byte is skipped, so every
      // undecodable byte gets its own U+FFFD and decoding can pick up again at the next one.
      if (len == 0) {
        AppendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out->append(text_.substr(pos_, len));
        pos_ += len;
      }
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (AtEnd()) return FailEnd();
    char e = Peek();
    ++pos_;
    switch (e) {
      case '"':
        out->push_back('"');
        continue;
      case '\\':
        out->push_back('\\');
        continue;
      case '/':
        out->push_back('/');
        continue;
      case 'b':
        out->push_back('\b');
        continue;
      case 'f':
        out->push_back('\f');
        continue;
      case 'n':
        out->push_back('\n');
        continue;
      case 'r':
        out->push_back('\r');
        continue;
      case 't':
        out->push_back('\t');
        continue;
      case 'u':
        break;
      default:
        // Steps back onto the letter after the backslash, so that the error quotes that letter and
        // not the byte behind it.
        --pos_;
        return FailChar("in string escape code");
    }
    char32_t r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return FailEnd();
      int h = HexValue(Peek());
      if (h < 0) return FailChar("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
    }
    if (r >= 0xD800 && r <= 0xDFFF) {
      // Only a high surrogate directly followed by an escaped low one makes
      // a character; anything else is a lone surrogate.
      char32_t low = 0;
      bool paired = r <= 0xDBFF && pos_ + 6 <= text_.size() &&
                    text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
      for (size_t i = 0; paired && i < 4; ++i) {
        int h = HexValue(text_[pos_ + 2 + i]);
        if (h < 0) paired = false;
        low = low * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
      }
      if (paired && low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = kReplacement;
      }
    }
    AppendUtf8(out, r);
  }
}

// Checks the JSON grammar by hand, noting where the integer and fraction digits lie, and only then
// converts. A value out of range is not a failure here: it yields infinity or zero, and the first
// overflow is kept in range_error_ for Run to report.
Error Parser::ParseNumber(double* out) {
  size_t start = pos_;
  bool negative = false;
  if (Peek() == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
  auto digits = [&] {
    while (digit()) ++pos_;
  };
  size_t int_start = pos_;
  if (AtEnd()) return FailEnd();
  // A leading zero must stand alone. In "012" the number ends after the 0, and the caller then
  // rejects the '1'.
  if (Peek() == '0') {
    ++pos_;
  } else if (digit()) {
    digits();
  } else {
    return FailChar("in numeric literal");
  }
  size_t int_end = pos_;
  size_t frac_start = pos_, frac_end = pos_;
  if (!AtEnd() && Peek() == '.') {
    ++pos_;
    if (!digit()) return FailChar("after decimal point in numeric literal");
    frac_start = pos_;
    digits();
    frac_end = pos_;
  }
  int64_t exp = 0;
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
      exp_negative = Peek() == '-';
      ++pos_;
    }
    if (!digit()) return FailChar("in exponent of numeric literal");
    while (digit()) {
      // Stops accumulating once exp reaches 1000000000, so it stays below 10^10 and cannot
      // overflow however many digits follow. The remaining digits are still consumed.
      if (exp < 1000000000) exp = exp * 10 + (Peek() - '0');
      ++pos_;
    }
    if (exp_negative) exp = -exp;
  }
  double value = 0;
  // from_chars ignores the locale, so the decimal point is always a dot. It is given exactly the
  // bytes that passed the grammar above.
  auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_,
                                   value, std::chars_format::general);
  if (ec == std::errc() && !std::isinf(value)) {
    *out = value;
    return Error();
  }
  // Out of range: tell overflow from underflow by the decimal exponent of
  // the first significant digit.
  int64_t magnitude = LLONG_MIN;
  // For "1e400" the first significant digit is the last integer digit, so magnitude is 0 + 400, an
  // overflow. For "0.001e-400" the integer part is all zeros and the next loop finds the digit at
  // fraction index 2, giving -2 - 1 - 400 = -403, an underflow.
  for (size_t i = int_start; i < int_end; ++i) {
    if (text_[i] != '0') {
      magnitude = static_cast<int64_t>(int_end - i) - 1 + exp;
      break;
    }
  }
  for (size_t i = frac_start; magnitude == LLONG_MIN && i < frac_end; ++i) {
    if (text_[i] != '0')
      magnitude = -static_cast<int64_t>(i - frac_start) - 1 + exp;
  }
  if (magnitude != LLONG_MIN && magnitude >= 0) {
    // Only the first overflow is kept, with the offset of its literal, which is cut to 64 bytes so
    // that a very long number cannot flood the message.
    if (range_error_.ok()) {
      std::string_view literal = text_.substr(start, pos_ - start);
      std::string shown(literal.substr(0, 64));
      if (literal.size() > 64) shown += "...";
      range_error_ = Error("number " + shown + " is out of range",
                           std::make_shared<JsonErrorDetail>(start));
    }
    *out = negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  } else {
    *out = negative ? -0.0 : 0.0;
  }
  return Error();
}

// Clearing scratch_ first matters even after a handler has taken its contents, since a moved-from
// string has unspecified content. On success pos_ is at the first byte of the member's value.
Error Parser::ParseKey() {
  if (AtEnd() || Peek() != '"') {
    return FailChar("looking for beginning of object key string");
  }
  scratch_.clear();
  if (Error err = ParseString(&scratch_); !err.ok()) return err;
  SkipSpace();
  if (AtEnd() || Peek() != ':') return FailChar("after object key");
  ++pos_;
  SkipSpace();
  handler_->Key(&scratch_);
  return Error();
}

// Replaces recursion with a loop and a stack of one bit per open container. For {"a":[1]} it opens
// the object, reads the key, opens the array and reads 1; the inner loop then closes both, which
// empties the stack and ends the outer loop.
Error Parser::Run() {
  std::vector<bool> open;  // the open containers, true for an array
  SkipSpace();
  for (;;) {
    // Read one value, or open a container and go on with its first item.
    if (AtEnd()) return FailEnd();
    char c = Peek();
    if (c == '[' || c == '{') {
      // Tested before the bracket is consumed, so 10000 levels pass, the next one fails, and the
      // error points at that bracket. An empty container counts as a level too.
      if (open.size() >= kJsonMaxDepth) return Fail("exceeded max depth");
      ++pos_;
      SkipSpace();
      bool is_array = c == '[';
      if (is_array) {
        handler_->BeginArray();
      } else {
        handler_->BeginObject();
      }
      // An empty container ends at once and is never pushed; it then goes on below as a finished
      // value. This is the only place where a closing bracket may directly follow an opening one.
      if (!AtEnd() && Peek() == (is_array ? ']' : '}')) {
        ++pos_;
        handler_->End();
      } else {
        open.push_back(is_array);
        if (!is_array) {
          if (Error err = ParseKey(); !err.ok()) return err;
        }
        continue;
      }
    } else if (c == '"') {
      scratch_.clear();
      if (Error err = ParseString(&scratch_); !err.ok()) return err;
      handler_->String(&scratch_);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      double n = 0;
      if (Error err = ParseNumber(&n); !err.ok()) return err;
      handler_->Number(n);
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (Error err = ParseLiteral(word); !err.ok()) return err;
      if (c == 'n') {
        handler_->Null();
      } else {
        handler_->Bool(c == 't');
      }
    } else {
      return FailChar("looking for beginning of value");
    }

    // After a value: the next item of its container, or the container's
    // end, as long as closing brackets follow.
    bool next_item = false;
    // A comma leads back to reading a value, and in an object a key must come first. A trailing
    // comma therefore fails: in [1,] the ']' is no start of a value, and in {"a":1,} the '}' is no
    // start of a key.
    while (!open.empty() && !next_item) {
      bool is_array = open.back();
      SkipSpace();
      if (AtEnd()) return FailEnd();
      if (Peek() == ',') {
        ++pos_;
        SkipSpace();
        if (!is_array) {
          if (Error err = ParseKey(); !err.ok()) return err;
        }
        next_item = true;
      } else if (Peek() == (is_array ? ']' : '}')) {
        ++pos_;
        handler_->End();
        open.pop_back();
      } else {
        return FailChar(is_array ? "after array element"
                                 : "after object key:value pair");
      }
    }
    if (!next_item) break;
  }
  SkipSpace();
  if (!AtEnd()) return FailChar("after top-level value");
  // Reached only when the whole text is well formed, so a syntax error anywhere takes precedence
  // over an earlier number out of range.
  if (!range_error_.ok() && options_.number_range_errors) return range_error_;
  return Error();
}

// Indices 0..n-1 of an object's members in ascending key order, each key
// once (the last member with that key). Ties are broken by position rather
// than by a stable sort, which would need a buffer as large again.
template <typename Index, typename KeyAt>
std::vector<Index> SortedUnique(size_t n, KeyAt key_at) {
  std::vector<Index> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<Index>(i);
  // string_view compares chars as unsigned bytes, so non-ASCII keys sort after ASCII ones.
  std::sort(order.begin(), order.end(), [&](Index a, Index b) {
    int cmp = key_at(a).compare(key_at(b));
    return cmp < 0 || (cmp == 0 && a < b);
  });
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    // Equal keys are neighbours in order of position, so skipping all but the last of a run keeps
    // the latest member. Keys b, a, b sort to positions 1, 0, 2 and leave 1, 2.
    if (i + 1 < n && key_at(order[i]) == key_at(order[i + 1])) {
      continue;  // a later duplicate follows
    }
    order[kept++] = order[i];
  }
  order.resize(kept);
  return order;
}

Error NonFiniteError(double n) {
  return Error(std::string("json: unsupported value: ") + (std::isnan(n) ? "NaN"
                                                           : n > 0 ? "+Inf"
                                                                   : "-Inf"));
}

}  // namespace

const char* JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

Error ReadJsonEvents(std::string_view text, JsonHandler* handler,
                     const JsonReadOptions& options) {
  return Parser(text, options, handler).Run();
}

// --- JsonCompactWriter ---------------------------------------------------

// An open container. An object's bytes start at start: the members as they
// came, each its raw key followed by its value's compact text, written out
// in key order when the object closes.
struct JsonCompactWriter::Frame {
  bool is_array;
  size_t start;
  size_t count;
  size_t first_member;  // index into members_
};

JsonCompactWriter::JsonCompactWriter() = default;
JsonCompactWriter::~JsonCompactWriter() = default;

void JsonCompactWriter::Reserve(size_t n) { out_.reserve(n); }

// Separates array items. Object members get no comma here, because their final order is unknown
// until CloseObject writes them.
void JsonCompactWriter::BeginItem() {
  if (frames_.empty()) return;
  Frame& top = frames_.back();
  if (top.is_array) {
    if (top.count > 0) out_.push_back(',');
    ++top.count;
  }
}

// The value is complete once no container is open around it. End therefore has to pop its frame
// before calling this.
void JsonCompactWriter::EndItem() {
  if (frames_.empty()) done_ = true;
}

// The text goes in unchecked and unchanged, so it must already be one whole compact value.
void JsonCompactWriter::RawValue(std::string_view compact) {
  BeginItem();
  out_.append(compact);
  EndItem();
}

void JsonCompactWriter::BeginArray() {
  BeginItem();
  frames_.push_back(Frame{true, out_.size(), 0, members_.size()});
  out_.push_back('[');
}

// Writes no brace: start marks where the raw members begin, and CloseObject later replaces
// everything from there on with the finished text.
void JsonCompactWriter::BeginObject() {
  BeginItem();
  frames_.push_back(Frame{false, out_.size(), 0, members_.size()});
}

// Stores the key unescaped in out_, directly before its value. Escaping waits for CloseObject,
// because sorting has to compare the original bytes.
void JsonCompactWriter::Key(std::string* key) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (out_.size() > kMax || key->size() > kMax) {
    // The first error stays and later ones are dropped. Handler calls return nothing, so it
    // surfaces in Finish.
    if (error_.ok()) error_ = Error("json: value too large to write");
  }
  members_.push_back(Member{static_cast<uint32_t>(out_.size()),
                            static_cast<uint32_t>(key->size())});
  ++frames_.back().count;
  out_.append(*key);
}

void JsonCompactWriter::End() {
  if (frames_.back().is_array) {
    out_.push_back(']');
    frames_.pop_back();
  } else {
    CloseObject();
  }
  EndItem();
}

// Rebuilds the innermost object in key order. After members b:1 and a:2, out_ holds "b1a2" from
// start on, with keys at 0 and 2; the result is {"a":2,"b":1}. Inner objects have closed already,
// so the tail of members_ belongs to this one alone, and only bytes from start on change, which
// keeps the offsets of outer objects valid.
void JsonCompactWriter::CloseObject() {
  Frame top = frames_.back();
  frames_.pop_back();
  size_t n = members_.size() - top.first_member;
  if (n == 0) {
    out_.append("{}");
    return;
  }
  auto members = members_.begin() + static_cast<ptrdiff_t>(top.first_member);
  // The views point into out_, which must not change until sorted is complete. That is why the
  // result is built in a separate string.
  auto key_at = [&](uint32_t i) {
    return std::string_view(out_).substr(members[i].off, members[i].key_len);
  };
  std::vector<uint32_t> order = SortedUnique<uint32_t>(n, key_at);
  std::string sorted;
  // Four extra bytes per member cover two quotes, a colon and a comma, and two more the braces.
  // Escapes in keys may still make the string grow.
  sorted.reserve(out_.size() - top.start + 4 * order.size() + 2);
  sorted.push_back('{');
  for (uint32_t i : order) {
    if (sorted.size() > 1) sorted.push_back(',');
    AppendJsonString(&sorted, key_at(i));
    sorted.push_back(':');
    // A value runs from the end of its key to the start of the next member as received, not as
    // sorted; the last one received runs to the end of out_. It is already compact and is copied
    // as it stands.
    size_t value = members[i].off + members[i].key_len;
    size_t end = i + 1 < n ? members[i + 1].off : out_.size();
    sorted.append(out_, value, end - value);
  }
  sorted.push_back('}');
  members_.resize(top.first_member);
  // Nothing precedes the object, so swapping the buffers spares a copy of the whole text.
  if (top.start == 0) {
    out_.swap(sorted);
  } else {
    out_.resize(top.start);
    out_.append(sorted);
  }
}

void JsonCompactWriter::String(std::string* s) {
  BeginItem();
  AppendJsonString(&out_, *s);
  EndItem();
}

void JsonCompactWriter::Number(double n) {
  BeginItem();
  if (std::isfinite(n)) {
    out_.append(FormatJsonNumber(n));
  } else {
    if (error_.ok()) error_ = NonFiniteError(n);
    // The placeholder keeps the surrounding text well formed, but the recorded error makes Finish
    // fail anyway.
    out_.append("null");
  }
  EndItem();
}

void JsonCompactWriter::Bool(bool b) {
  BeginItem();
  out_.append(b ? "true" : "false");
  EndItem();
}

void JsonCompactWriter::Null() {
  BeginItem();
  out_.append("null");
  EndItem();
}

// Errors come before the completeness check, so the cause is reported first. The text is moved
// out, not copied.
Result<std::string> JsonCompactWriter::Finish() {
  if (!error_.ok()) return error_;
  if (!done_) return Error("json: unfinished value");
  return std::move(out_);
}

// Alternates between copying runs of plain bytes and handling the single byte or UTF-8 sequence
// that ended the run. The stop conditions of the run loop have to include every byte that the code
// below escapes, or it would slip through unescaped.
void AppendJsonString(std::string* out, std::string_view s,
                      JsonStringStyle style) {
  const bool document = style == JsonStringStyle::kDocument;
  // Most strings need no escapes: one allocation for a long one instead of
  // a series of doublings (the growth policy keeps many short ones cheap).
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that stand for themselves (most of every path, message
    // and value) go in with one append instead of one push_back each.
    size_t plain = i;
    while (plain < s.size()) {
      auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' ||
          (document && (p == '<' || p == '>' || p == '&'))) {
        break;
      }
      ++plain;
    }
    if (plain > i) {
      out->append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t r = 0;
      size_t len = DecodeUtf8(s, i, &r);
      if (len == 0) {
        out->append("\\ufffd");
        ++i;
      } else if (r == 0x2028 || r == 0x2029) {
        out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      } else {
        out->append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        // Documents use the short forms of backspace and form feed and keep
        // < > & out of reach of HTML sniffing; log lines do neither.
        bool html = c == '<' || c == '>' || c == '&';
        if (document && c == '\b') {
          out->append("\\b");
        } else if (document && c == '\f') {
          out->append("\\f");
        } else if (c < 0x20 || (document && html)) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
        break;
      }
    }
    ++i;
  }
  out->push_back('"');
}

std::string FormatJsonNumber(double n) {
  // The shortest round-trip digits come from the scientific form; plain
  // notation is built from them so that large whole numbers end in zeros
  // rather than in the exact binary value's digits.
  char buf[64];
  // Without a precision, to_chars yields the shortest digits that read back to the same double, at
  // most 24 characters, so the buffer cannot run out. The result must contain an 'e', which is why
  // n has to be finite.
  auto res =
      std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1),
                  sci.data() + sci.size(), exponent);
  // Taken from the text because -0.0 < 0 is false; this way negative zero comes out as "-0".
  bool negative = mantissa[0] == '-';
  std::string digits;
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  double magnitude = std::fabs(n);
  std::string out = negative ? "-" : "";
  // Exponent is the power of ten of the first digit. 0.00012 has digits "12" and exponent -4, so
  // three zeros follow "0.". 1e20 has one digit and gets 20 zeros appended. 1234.5 has digits
  // "12345" and exponent 3, so the point goes after the fourth digit.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    if (magnitude == 0) {
      out += '0';
    } else if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return out;
  }
  // Outside the plain range the first digit stands alone before the point, and a lone digit gets
  // no point: 1e-7 stays "1e-7", while 1.5e300 becomes "1.5e+300".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  std::string exp_digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (exponent >= 0 && exp_digits.size() < 2) out += '0';
  out += exp_digits;
  return out;
}

}  // namespace vorn
