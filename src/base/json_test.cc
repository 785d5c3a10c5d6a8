/*
 * Tests JSON reading and writing from several sides. Tables of inputs with exact outputs or error
 * texts go mainly through RoundTrip, which parses a text and hands the tree to Compact. Hand-built
 * trees check copying, comparing, setting and very deep nesting without the reader. CrossCheck
 * parses a text with nlohmann-json as well and walks both trees in SameTree, so a mistake common
 * to our reader and writer can still show. The last test feeds reader events straight into
 * JsonCompactWriter and expects the text RoundTrip gives. The tests share no state and need no
 * order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "testing/json_tree.h"
#include "testing/random_json.h"

namespace vorn {
namespace {

// The reader is tested through the tree it builds; the tree and its writers
// are in turn the reference for the streaming writer.
using testing::EncodeJsonCompact;
using testing::JsonMember;
using testing::JsonValue;
using testing::ParseJson;

// A write error is recorded as a non-fatal failure and gives an empty string, so the caller runs
// on and the failed result is not dereferenced. The error text is read only when the check fails.
std::string Compact(const JsonValue& v) {
  Result<std::string> r = EncodeJsonCompact(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : "";
}

// Reads text and writes it back compactly; "ERR: <text>" on a read error.
std::string RoundTrip(std::string_view text) {
  Result<JsonValue> v = ParseJson(text);
  if (!v.ok()) return "ERR: " + v.error().text();
  return Compact(*v);
}

// The tree keeps members as they were read; sorting keys and dropping earlier duplicates show up
// only once Compact writes it. Bad UTF-8 is counted per byte, not per sequence: the cut-off E2 82
// gives two U+FFFD, and the encoded surrogate ED A0 80 gives three.
TEST(JsonReaderTest, ValidTextsReadAndWriteBackCompactly) {
  // Some literals are split after a hex escape because C++ lets the escape take in every hex digit
  // that follows: without the split, \xFF and the letter b would be read as one escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {"false", "false"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ ] , { } , \"x\" ]", "[1,[],{},\"x\"]"},
      {R"({"b":1,"a":2,"c":{"z":[true,null],"y":"s"}})",
       R"({"a":2,"b":1,"c":{"y":"s","z":[true,null]}})"},
      // Keys sort by bytes: upper case before lower case, non-ASCII last.
      {R"({"b":0,"B":0,"é":0,"a":0,"":0})",
       R"({"":0,"B":0,"a":0,"b":0,"é":0})"},
      // A duplicate key keeps its last value, at every level.
      {R"({"k":1,"j":0,"k":2})", R"({"j":0,"k":2})"},
      {R"([{"k":{"a":1},"k":{"b":2}}])", R"([{"k":{"b":2}}])"},
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20ac")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0000\u001F\u007f")", "\"\\u0000\\u001f\x7f\""},
      // Lone surrogates become U+FFFD.
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"("\udc00\ud800")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
      // Invalid UTF-8: each bad byte becomes U+FFFD.
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\"\xC3\"", "\"\xEF\xBF\xBD\""},
      {"\"\xC0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xF4\x90\x80\x80\"",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xF0\x9F\x98\x80\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\xE2\x82\xAC\""},
      // Invalid bytes in keys too.
      {"{\"\xFF\":1}", "{\"\xEF\xBF\xBD\":1}"},
      // Numbers.
      {"[1234,12.50,1E3,0.000001,0.00000015,1e21,-2.5E+30,-0,1e-400]",
       "[1234,12.5,1000,0.000001,1.5e-7,1e+21,-2.5e+30,-0,0]"},
      {"[-1e-400,0.0,-0.0,0e5,1e-7,123456789012345678901]",
       "[-0,0,-0,0,1e-7,123456789012345680000]"},
      {"[9007199254740993,1.7976931348623157e308,4.9e-324,2e-324]",
       "[9007199254740992,1.7976931348623157e+308,5e-324,0]"},
      {"[1e-6,9.99999e-7,1e20,999999999999999999999]",
       "[0.000001,9.99999e-7,100000000000000000000,1e+21]"},
      {"0.00000000000000000000000000000000000000000000000001e50", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.in), c.out) << "input: " << c.in;
  }
}

// RoundTrip puts "ERR: " before the message, so a text that is wrongly accepted fails here too.
// Input that stops too early reports the end of input, even inside a literal ("nul") or a number
// ("1e+"). A leading zero ends the number, so in "01" the 1 counts as text after the top-level
// value.
TEST(JsonReaderTest, ErrorsNameTheFault) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}",
       "invalid character '\\xef' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"tru e", "invalid character ' ' in literal true (expecting 'e')"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair"},
      {"{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"",
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"\\ud800\\uZZZZ\"",
       "invalid character 'Z' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value"},
      {"1e400", "number 1e400 is out of range"},
      {"[0, -1E+309]", "number -1E+309 is out of range"},
      {"123456789e99999999999999999999",
       "number 123456789e99999999999999999999 is out of range"},
      // The syntax of the whole text is checked before a range error.
      {"[1e400,]", "invalid character ']' looking for beginning of value"},
      {"[1e400] x", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.in), "ERR: " + c.err) << "input: " << c.in;
  }
}

TEST(JsonReaderTest, ErrorsCarryTheirOffset) {
  Result<JsonValue> v = ParseJson("[1,\n  x]");
  ASSERT_FALSE(v.ok());
  const JsonErrorDetail* d = v.error().Find<JsonErrorDetail>();
  ASSERT_NE(d, nullptr);
  // The offset is a zero-based byte index into the whole text, line feed included: [ 1 and the
  // comma are 0 to 2, the line feed is 3, the two spaces are 4 and 5, and the offending x is 6.
  EXPECT_EQ(d->offset, 6u);
}

TEST(JsonReaderTest, RangeErrorsCanBeTurnedIntoInfinity) {
  JsonReadOptions lenient;
  // This changes only overflow, which becomes infinity with the number's sign. Underflow is no
  // error under the default options either: 1e-400 reads as zero.
  lenient.number_range_errors = false;
  Result<JsonValue> v = ParseJson("[1e400,-1e400,1e-400,-1e-400]", lenient);
  ASSERT_TRUE(v.ok()) << v.error().text();
  const auto& a = v->array();
  EXPECT_TRUE(std::isinf(a[0].number()) && a[0].number() > 0);
  EXPECT_TRUE(std::isinf(a[1].number()) && a[1].number() < 0);
  // Zero and negative zero compare equal, so the sign bit has to be checked separately to tell
  // 1e-400 from -1e-400.
  EXPECT_TRUE(a[2].number() == 0 && !std::signbit(a[2].number()));
  EXPECT_TRUE(a[3].number() == 0 && std::signbit(a[3].number()));
  // Such a value cannot be written.
  EXPECT_EQ(EncodeJsonCompact(*v).error().text(),
            "json: unsupported value: +Inf");
}

TEST(JsonReaderTest, NegativeZeroKeepsItsSign) {
  Result<JsonValue> v = ParseJson("-0");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(std::signbit(v->number()));
  EXPECT_EQ(FormatJsonNumber(-0.0), "-0");
  EXPECT_EQ(FormatJsonNumber(0.0), "0");
}

TEST(JsonReaderTest, ObjectsKeepDocumentOrderAndDuplicates) {
  Result<JsonValue> v = ParseJson(R"({"b":1,"a":2,"b":3,"c":null})");
  ASSERT_TRUE(v.ok());
  const auto& members = v->object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[3].key, "c");
  ASSERT_NE(v->Find("b"), nullptr);
  // With a repeated key Find gives the last member, here the 3 at index 2 and not the 1 at index
  // 0. The writers keep the same one.
  EXPECT_EQ(v->Find("b")->number(), 3);
  ASSERT_NE(v->Find("c"), nullptr);
  // A member holding null is found and gives a non-null pointer to a null value; only an absent
  // key gives nullptr. Callers can therefore tell the two apart.
  EXPECT_TRUE(v->Find("c")->is_null());
  EXPECT_EQ(v->Find("B"), nullptr);
  EXPECT_EQ(v->Find("d"), nullptr);
  // Looking up a key in a value that is not an object is allowed and finds nothing.
  EXPECT_EQ(JsonValue::Number(1).Find("b"), nullptr);
}

TEST(JsonReaderTest, NestingIsLimitedWithoutExhaustingTheStack) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit is inclusive: exactly kJsonMaxDepth open containers are accepted and one more is
  // refused.
  EXPECT_TRUE(ParseJson(nested(kJsonMaxDepth, '[', ']')).ok());
  EXPECT_EQ(ParseJson(nested(kJsonMaxDepth + 1, '[', ']')).error().text(),
            "exceeded max depth");
  std::string objects;
  for (size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"a\":";
  // The innermost 1 adds no level, since only containers count. This text therefore sits exactly
  // at the limit, and wrapping it in one more object goes over it.
  objects += "1" + std::string(kJsonMaxDepth, '}');
  EXPECT_TRUE(ParseJson(objects).ok());
  EXPECT_EQ(ParseJson("{\"a\":" + objects + "}").error().text(),
            "exceeded max depth");
  // A huge unclosed opening never recurses.
  EXPECT_EQ(ParseJson(std::string(1000000, '[')).error().text(),
            "exceeded max depth");
}

TEST(JsonValueTest, DeepValuesCopyCompareWriteAndDestroyWithoutRecursion) {
  // Far deeper than the reader allows: only iterative code survives this,
  // also under sanitizers.
  const size_t depth = 200000;
  JsonValue v = JsonValue::String("leaf");
  for (size_t i = 0; i < depth; ++i) {
    // Even steps wrap the value in an object and odd steps in an array, so the nest holds depth /
    // 2 of each and the outermost value is an array.
    if (i % 2) {
      JsonValue::Array a;
      // Moving hands the whole nest built so far to its new parent. Copying it at every step would
      // make the work grow with the square of the depth. The moved-from v is assigned again before
      // its next use.
      a.push_back(std::move(v));
      v = JsonValue::MakeArray(std::move(a));
    } else {
      JsonValue::Object o;
      o.push_back(JsonMember{"k", std::move(v)});
      v = JsonValue::MakeObject(std::move(o));
    }
  }
  JsonValue copy = v;
  EXPECT_TRUE(copy == v);
  Result<std::string> text = EncodeJsonCompact(copy);
  ASSERT_TRUE(text.ok());
  // Each array adds its two brackets and each object adds the six characters of {"k":}, while the
  // quoted leaf takes six: 100000 * 8 + 6 = 800006.
  EXPECT_EQ(text->size(), depth / 2 * (2 + 6) + 6);
  // Assigning over the copy destroys a full-depth tree here, while v must stay intact for the
  // comparison that follows.
  copy = JsonValue::Null();
  EXPECT_FALSE(copy == v);
}

TEST(JsonValueTest, BuildAndSet) {
  JsonValue v;
  EXPECT_TRUE(v.is_null());
  // Set on a null value turns it into an object, so an object can be built up from a
  // default-constructed value.
  v.Set("b", JsonValue::Number(1));
  v.Set("a", JsonValue::String("x"));
  // Setting a key that exists replaces its value in place: b stays first and the size stays 2,
  // unlike the reader, which keeps duplicates as separate members.
  v.Set("b", JsonValue::Bool(true));
  EXPECT_EQ(Compact(v), R"({"a":"x","b":true})");
  ASSERT_EQ(v.object().size(), 2u);
  EXPECT_EQ(v.object()[0].key, "b");
  JsonValue arr = JsonValue::MakeArray({JsonValue::Null(), v});
  JsonValue other = arr;
  // Changing a nested member through the copy must not reach arr, nor the v that was placed in it;
  // the two texts below show the copies are independent at depth.
  other.array()[1].Set("a", JsonValue::String("y"));
  EXPECT_EQ(Compact(arr), R"([null,{"a":"x","b":true}])");
  EXPECT_EQ(Compact(other), R"([null,{"a":"y","b":true}])");
  // The std::string operand makes the check compare characters; two plain C strings would be
  // compared by address.
  EXPECT_EQ(JsonValue::KindName(JsonValue::Kind::kObject),
            std::string("object"));
}

// Documents and log records escape alike except for backspace, form feed and
// < > &; `log` is empty where the two agree.
TEST(JsonWriterTest, StringsAreEscapedByTheFixedRules) {
  struct Case {
    std::string in, out, log = "";
  } cases[] = {
      {"plain / text", "\"plain / text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\u0008\\u000c\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\"", "\"<a>&\""},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
       "\"\\u2028\\u2029\xE2\x80\xAA\""},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFF"
       "b\xC3",
       "\"a\\ufffdb\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
    std::string log;
    AppendJsonString(&log, c.in, JsonStringStyle::kLogRecord);
    EXPECT_EQ(log, c.log.empty() ? c.out : c.log) << "input: " << c.in;
  }
}

// Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
// range: 9.99999e-7 keeps its exponent, while 999999999999999900000 is written out. Exponents are
// signed but not padded, as in 1e-7 and 1e+21. The literal 9007199254740993.0 has no exact double
// and is already 9007199254740992 before formatting.
TEST(JsonWriterTest, NumbersUseTheShortestSpellingAndFixedThresholds) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1234, "1234"},
      {12.5, "12.5"},
      {-7, "-7"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e5, "100000"},
      {1.25e22, "1.25e+22"},
      {1e100, "1e+100"},
      {0.00012, "0.00012"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-2.5e30, "-2.5e+30"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.in), c.out) << "value: " << c.in;
    Result<JsonValue> back = ParseJson(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    // Exact equality is intended: the shortest spelling may drop digits only as long as it reads
    // back to the same double.
    EXPECT_EQ(back->number(), c.in) << c.out;
    EXPECT_EQ(std::signbit(back->number()), std::signbit(c.in)) << c.out;
  }
}

// --- Cross-check against nlohmann-json on valid input ----------------------

// Compares our tree with nlohmann's: objects by key with the last duplicate,
// numbers by value (nlohmann keeps integers apart; they convert exactly to
// the nearest double the same way).
::testing::AssertionResult SameTree(const JsonValue& ours,
                                    const nlohmann::json& theirs,
                                    const std::string& where = "$") {
  using K = JsonValue::Kind;
  // Puts the path to the mismatch before the reason. The path grows with each recursive call, so a
  // difference in the second element under key a is reported at $.a[1].
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure() << where << ": " << why;
  };
  switch (ours.kind()) {
    case K::kNull:
      return theirs.is_null() ? ::testing::AssertionSuccess() : fail("null");
    case K::kBool:
      // The kind is tested first in this and the other cases because nlohmann's get throws when
      // the stored type does not fit; the short circuit keeps a mismatch an ordinary test failure.
      if (!theirs.is_boolean() || theirs.get<bool>() != ours.bool_value()) {
        return fail("bool");
      }
      return ::testing::AssertionSuccess();
    case K::kNumber: {
      if (!theirs.is_number()) return fail("number kind");
      // is_number_integer is true for signed and unsigned values alike, so the unsigned ones are
      // asked for separately. 18446744073709551615 does not fit int64_t and would come out wrong
      // if read as signed.
      double d = theirs.is_number_integer()
                     ? (theirs.is_number_unsigned()
                            ? static_cast<double>(theirs.get<uint64_t>())
                            : static_cast<double>(theirs.get<int64_t>()))
                     : theirs.get<double>();
      // Zero and negative zero pass as equal here, so this check says nothing about the sign of
      // zero; other tests cover it.
      if (d != ours.number()) {
        return fail("number " + FormatJsonNumber(ours.number()) + " vs " +
                    FormatJsonNumber(d));
      }
      return ::testing::AssertionSuccess();
    }
    case K::kString:
      if (!theirs.is_string() || theirs.get<std::string>() != ours.str()) {
        return fail("string");
      }
      return ::testing::AssertionSuccess();
    case K::kArray:
      // Equal sizes must be settled before the loop, as indexing a const nlohmann array past its
      // end is undefined.
      if (!theirs.is_array() || theirs.size() != ours.array().size()) {
        return fail("array");
      }
      for (size_t i = 0; i < ours.array().size(); ++i) {
        auto r = SameTree(ours.array()[i], theirs[i],
                          where + "[" + std::to_string(i) + "]");
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    case K::kObject: {
      if (!theirs.is_object()) return fail("object");
      size_t distinct = 0;
      for (size_t i = 0; i < ours.object().size(); ++i) {
        const JsonMember& m = ours.object()[i];
        // Find returns the last member with the key, so comparing addresses shows whether m is
        // that one. For {"k":1,"k":2} the first member is skipped, the second is compared and
        // distinct ends at 1.
        if (ours.Find(m.key) != &m.value) continue;  // an earlier duplicate
        ++distinct;
        auto it = theirs.find(m.key);
        if (it == theirs.end()) return fail("missing key " + m.key);
        auto r = SameTree(m.value, *it, where + "." + m.key);
        if (!r) return r;
      }
      // Every distinct key of ours was found in theirs by now, so equal counts mean the key sets
      // are the same; a smaller count means theirs has a key that ours lacks.
      if (distinct != theirs.size()) return fail("key count");
      return ::testing::AssertionSuccess();
    }
  }
  // Each case above returns, so this is reached only for a kind outside the listed ones.
  return fail("kind");
}

// Returns void because ASSERT and FAIL need it. They leave only this function, not the test that
// called it, so a caller that wants to stop must check HasFailure itself.
void CrossCheck(const std::string& text) {
  Result<JsonValue> ours = ParseJson(text);
  ASSERT_TRUE(ours.ok()) << text << ": " << ours.error().text();
  nlohmann::json theirs;
  try {
    theirs = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    FAIL() << text << ": reference reader: " << e.what();
  }
  EXPECT_TRUE(SameTree(*ours, theirs)) << "input: " << text;
}

TEST(JsonCrossCheckTest, AgreesWithReferenceOnHandPickedTexts) {
  // The long integers sit at the edges where the reference reader changes its storage: the largest
  // uint64_t, one above it, which it keeps as a double, and the smallest int64_t.
  const char* texts[] = {
      "0",
      "-1",
      "1.5",
      "1e10",
      "2E-3",
      "123456789012345678",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "1.7976931348623157e308",
      "4.9e-324",
      "0.1e1",
      "100e-2",
      "\"\"",
      "\"\\u00e9\\ud83d\\ude00\\n\"",
      "\"\xE6\x97\xA5\xE6\x9C\xAC\"",
      "[]",
      "{}",
      "[[[[]]]]",
      R"({"a":{"b":{"c":[1,2,{"d":null}]}}})",
      R"({"k":1,"k":2,"K":3})",
      " [ true , false , null ] ",
      R"({"casenumber":2024,"caseDepartments":[{"viewName":"Station 1","caseVehicles":[{"viewName":"Engine 1"}]}]})",
  };
  for (const char* t : texts) CrossCheck(t);
}

TEST(JsonCrossCheckTest, AgreesWithReferenceOnRandomDocuments) {
  testing::RandomJson gen(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string doc = gen.Document();
    CrossCheck(doc);
    // What we write reads back to the same tree (duplicates resolved).
    Result<JsonValue> v = ParseJson(doc);
    ASSERT_TRUE(v.ok());
    std::string once = Compact(*v);
    Result<JsonValue> again = ParseJson(once);
    ASSERT_TRUE(again.ok()) << once;
    // Compact output must be a fixed point: keys are already sorted and duplicates gone, so
    // reading and writing it once more may not change a byte.
    EXPECT_EQ(Compact(*again), once) << doc;
    CrossCheck(once);
    // Stops at the first bad document, including failures recorded inside CrossCheck, so that one
    // fault does not fill the output with up to 2000 reports.
    if (HasFailure()) break;
  }
}

TEST(JsonCompactWriterTest, WritesWhatTheTreeWriterWrites) {
  // The writer keeps raw keys and sorts them when an object closes; keys
  // whose escaped form sorts differently, duplicates and empty containers
  // are where it could part from the tree.
  std::vector<std::string> texts = {
      "0",
      "\"\\u003c\"",
      "[]",
      "{}",
      R"({"b":1,"a":2,"b":3})",
      "{\"\\u003c\":1,\"<a\":2,\"\\\"\":3,\"\\u0001\":4,\"\":5,\"\xc3\xa9\":6}",
      R"([{"z":{"y":[],"x":{}},"a":[{"c":1,"c":{"d":2}}]},{}])",
      std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'),
  };
  testing::RandomJson gen(4321);
  for (int i = 0; i < 1000; ++i) texts.push_back(gen.Document());
  for (const std::string& text : texts) {
    // Each text gets its own writer. The reader drives it with events, done must then hold, and
    // only after that is the text taken with Finish.
    JsonCompactWriter writer;
    ASSERT_TRUE(ReadJsonEvents(text, &writer).ok()) << text;
    ASSERT_TRUE(writer.done());
    Result<std::string> streamed = writer.Finish();
    ASSERT_TRUE(streamed.ok()) << text;
    EXPECT_EQ(*streamed, RoundTrip(text)) << "input: " << text;
  }
  JsonCompactWriter inf;
  // With range errors off the reader passes infinity on and itself succeeds; the writer reports
  // the value it cannot write only when Finish is called, so a caller must check that result as
  // well.
  EXPECT_TRUE(ReadJsonEvents("[1e400]", &inf,
                             JsonReadOptions{.number_range_errors = false})
                  .ok());
  EXPECT_EQ(inf.Finish().error().text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace vorn
