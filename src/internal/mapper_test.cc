/*
 * Tests the mapping mostly from the outside: each input is written to a temporary file, passed
 * through buildJSONBody and compared with the exact encoded text. Separate tables cover whole
 * bodies, number formatting and refused input. The last test calls resolvePath directly on a
 * parsed document, since the dotted paths it tries do not occur in defaultFieldMapping.
 */
#include "internal/mapper.h"

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::WriteText;

TEST(Mapper, BodiesByteForByte) {
  struct Case {
    const char* name;
    std::string input, body;
  } cases[] = {
      {"all six and two departments",
       R"j({"caseinfo":"info","casenumber":"2024-1","caseheadword":"Fire",
           "casetime":"2024-08-15T10:00:00Z","casecategory":"B3",
           "caselocation":"Main St 1","extra":1,
           "caseDepartments":[
             {"viewName":"Station 1","caseVehicles":[{"viewName":"Engine 1"},{"viewName":"Ladder 2"}]},
             {"viewName":"Station 2"}]})j",
       R"j({"incidentCategory":"B3","incidentId":"2024-1","incidentInfo":"info",)j"
       R"j("incidentInformed":["Station 1 (Engine 1, Ladder 2)","Station 2"],)j"
       R"j("incidentLocation":"Main St 1","incidentStart":"2024-08-15T10:00:00Z",)j"
       R"j("incidentTitle":"Fire"})j"},
      {"null kept, missing dropped", R"j({"casenumber":null})j",
       R"j({"incidentId":null})j"},
      {"number stays number", R"j({"casenumber":2024})j", R"j({"incidentId":2024})j"},
      {"string stays string", R"j({"casenumber":"2024"})j", R"j({"incidentId":"2024"})j"},
      {"nested object re-sorted",
       R"j({"caseinfo":{"z":1,"a":[{"y":true,"b":false}],"m":null}})j",
       R"j({"incidentInfo":{"a":[{"b":false,"y":true}],"m":null,"z":1}})j"},
      {"extra and own output names ignored",
       R"j({"incidentInformed":["x"],"incidentId":"1","Casenumber":"2"})j", "{}"},
      {"departments missing", "{}", "{}"},
      {"departments null", R"j({"caseDepartments":null})j", "{}"},
      {"departments object", R"j({"caseDepartments":{"viewName":"x"}})j", "{}"},
      {"departments string", R"j({"caseDepartments":"x"})j", "{}"},
      {"departments empty", R"j({"caseDepartments":[]})j", "{}"},
      {"departments unusable",
       R"j({"caseDepartments":[1,"s",null,{},{"viewName":5},)j"
       R"j({"viewName":"","caseVehicles":[{"viewName":""},{"viewName":3},{},"v",null]}]})j",
       "{}"},
      {"no name but vehicles",
       R"j({"caseDepartments":[{"caseVehicles":[{"viewName":"Engine 1"}]}]})j",
       R"j({"incidentInformed":[" (Engine 1)"]})j"},
      {"name and unnamed vehicles",
       R"j({"caseDepartments":[{"viewName":" A ","caseVehicles":[{"viewName":""},"x"]},)j"
       R"j({"viewName":" A ","caseVehicles":{"viewName":"x"}}]})j",
       R"j({"incidentInformed":[" A "," A "]})j"},
      {"escaping", "{\"caseheadword\":\"<b>&\\u2028\\u2029\\u0001\\b\\f/\x7f\xc3\xa9\"}",
       "{\"incidentTitle\":\"\\u003cb\\u003e\\u0026\\u2028\\u2029\\u0001\\b\\f/\x7f\xc3\xa9\"}"},
      {"invalid UTF-8 and lone surrogate",
       "{\"caseheadword\":\"a\xff" "b\\ud800c\"}",
       "{\"incidentTitle\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\"}"},
      {"last duplicate wins", R"j({"casenumber":1,"casenumber":2})j",
       R"j({"incidentId":2})j"},
      {"top-level null", "null", "{}"},
      {"white space around", " \r\n\t{ \"casenumber\" : [ 1 , 2 ] }\n ",
       R"j({"incidentId":[1,2]})j"},
  };
  TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so no case may depend on what an earlier one wrote.
    std::string path = dir / "in.json";
    WriteText(path, c.input);
    auto body = buildJSONBody(path);
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, c.body);
  }
}

// Numbers come out as doubles, not as their source text. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so it becomes 9007199254740992. 1e-400 underflows to 0, while the sign of -0
// survives. The pairs 1e20 and 1e21, and 0.000001 and 0.00000015, lie on either side of the switch
// to exponent notation.
TEST(Mapper, NumbersAsTheyComeOut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1234", "1234"},       {"12.50", "12.5"},     {"1E3", "1000"},
      {"0.000001", "0.000001"}, {"0.00000015", "1.5e-7"}, {"1e21", "1e+21"},
      {"-2.5E+30", "-2.5e+30"}, {"-0", "-0"},        {"1e-400", "0"},
      {"9007199254740993", "9007199254740992"},     {"123456789012345678901234", "1.2345678901234569e+23"},
      {"1e20", "100000000000000000000"},
  };
  TempDir dir;
  for (auto& c : cases) {
    std::string path = dir / "n.json";
    WriteText(path, std::string("{\"casenumber\":") + c.in + "}");
    auto body = buildJSONBody(path);
    ASSERT_TRUE(body.ok()) << c.in << ": " << body.error().text();
    EXPECT_EQ(*body, std::string("{\"incidentId\":") + c.out + "}") << c.in;
  }
}

// The table mixes two kinds of failure that must read alike: text the parser refuses, and valid
// JSON such as [1] or 12 whose top level buildJSONBody refuses. A leading byte order mark counts
// as invalid. 1e400 overflows and fails, unlike 1e-400, which is accepted as 0.
TEST(Mapper, InvalidInputFails) {
  const char* cases[] = {
      "",        "[1]",          "\"s\"",      "12",   "true", "false",
      "{",       "{} x",         "\xef\xbb\xbf{}", "{\"casenumber\":1e400}",
      "{\"a\":}", "{'a':1}",
  };
  TempDir dir;
  std::string path = dir / "1234.json";
  for (const char* in : cases) {
    SCOPED_TRACE(std::string("input: ") + in);
    WriteText(path, in);
    auto body = buildJSONBody(path);
    ASSERT_FALSE(body.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the message is left open.
    EXPECT_EQ(body.error().text().rfind("invalid JSON in 1234.json: ", 0), 0u)
        << body.error().text();
    EXPECT_TRUE(body.error().cause()) << "the decoder's error stays attached";
  }
  // A file that cannot be opened is reported before any parsing, so its error lacks the "invalid
  // JSON" prefix.
  auto missing = buildJSONBody(dir / "gone.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "open " + dir / "gone.json" + ": no such file or directory");
}

// A path goes on only through objects: "s.b", "l.b", "a.n.x" and "a.b.c" stop at a string, an
// array, a null and a number. Keys are case-sensitive, so "A.b" finds nothing. An empty path and
// the end of "a." look up the empty key, which this document does not have.
TEST(Mapper, ResolvePathFollowsObjectsOnly) {
  auto doc = ParseJson(R"j({"a":{"b":1,"n":null,"c":{"d":"x"}},"s":"str","l":[{"b":2}]})j");
  ASSERT_TRUE(doc.ok());
  struct Case {
    const char* path;
    const char* want;  // encoded value, or nullptr when not found
  } cases[] = {
      {"a.b", "1"},      {"a.n", "null"},  {"a.c.d", "\"x\""}, {"a.x", nullptr},
      {"s.b", nullptr},  {"l.b", nullptr}, {"a.n.x", nullptr}, {"a.b.c", nullptr},
      {"A.b", nullptr},  {"", nullptr},    {"a.", nullptr},
  };
  for (auto& c : cases) {
    const JsonValue* v = resolvePath(&*doc, c.path);
    // Keeps a missing value apart from a found null: "a.n" must return a pointer to a value that
    // encodes as null.
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(*EncodeJsonCompact(*v), c.want) << c.path;
    }
  }
  EXPECT_EQ(resolvePath(nullptr, "a"), nullptr);
  EXPECT_EQ(defaultFieldMapping.size(), 6u);
}

}  // namespace
}  // namespace vorn
