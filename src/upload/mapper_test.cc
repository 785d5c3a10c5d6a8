/*
 * Checks the JSON mapping in two ways: against fixed bodies and error texts, and against a
 * tree-based oracle that gets the same hand-written, random and damaged documents. Tests that
 * write into a TempDir go through BuildJsonBody and so cover opening, reading and the size limit,
 * while the oracle comparisons call MapJsonText directly. The replaced global operator new and
 * delete keep two atomic counters, which PeakAllocation reads to hold the mapper to a multiple of
 * its input size.
 */
#include "upload/mapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>

#include "base/files.h"
#include "testing/json_tree.h"
#include "testing/mapping_oracle.h"
#include "testing/peers.h"
#include "testing/random_json.h"

// Every allocation of the test program is counted, so that a test can see
// the peak its code under test reaches.
namespace {
// Both directions count malloc_usable_size, not the requested size, so a delete takes off exactly
// what the matching new added.
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};
}  // namespace

// malloc(0) may return null, which would look like exhausted memory here, so an empty request asks
// for one byte.
void* operator new(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the block's size is added once more to get
  // the total that includes it.
  int64_t live =
      g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                             std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high. With live 500 and peak 300, a rival store of 600 makes the
  // exchange fail, peak becomes 600 and the loop stops.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(
                            peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, as the pointer may not be queried afterwards.
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
// The library's nothrow forms (std::stable_sort's buffer) must pair with the
// replaced delete above.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // The function is noexcept, so a bad_alloc leaving it would end the program; the nothrow
  // contract asks for null instead.
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace vorn {
namespace {

using testing::TempDir;
using testing::WriteText;

// Flattens a result into one string, so that a single comparison covers both success and failure.
// A body starts with "{", so the "ERR: " prefix keeps an error from passing for one.
std::string Outcome(const Result<std::string>& r) {
  return r.ok() ? *r : "ERR: " + r.error().text();
}

// Both mappings of text; a failure shows the input.
void ExpectSameAsTree(
    const std::string& text,
    const std::vector<FieldMapping>& mapping = kDefaultFieldMapping) {
  // Both sides get the same file name because it becomes part of the error texts, which are
  // compared as well.
  std::string want = Outcome(testing::OracleMapText(text, "x.json", mapping));
  std::string got = Outcome(MapJsonText(text, "x.json", mapping));
  EXPECT_EQ(got, want) << "input: " << text;
}

// Key order, spacing and escapes all count in these comparisons. A department without a name keeps
// the space before its vehicles, as in " (Engine 1)", and one whose vehicles have no usable names
// gets no parentheses. In the UTF-8 case the literals are split after \xff and \xbd because a hex
// escape would otherwise swallow the following "b" or "c" as another digit.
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
      {"number stays number", R"j({"casenumber":2024})j",
       R"j({"incidentId":2024})j"},
      {"string stays string", R"j({"casenumber":"2024"})j",
       R"j({"incidentId":"2024"})j"},
      {"nested object re-sorted",
       R"j({"caseinfo":{"z":1,"a":[{"y":true,"b":false}],"m":null}})j",
       R"j({"incidentInfo":{"a":[{"b":false,"y":true}],"m":null,"z":1}})j"},
      {"extra and own output names ignored",
       R"j({"incidentInformed":["x"],"incidentId":"1","Casenumber":"2"})j",
       "{}"},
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
      {"escaping",
       "{\"caseheadword\":\"<b>&\\u2028\\u2029\\u0001\\b\\f/\x7f\xc3\xa9\"}",
       "{\"incidentTitle\":\"\\u003cb\\u003e\\u0026\\u2028\\u2029\\u0001\\b\\f/"
       "\x7f\xc3\xa9\"}"},
      {"invalid UTF-8 and lone surrogate",
       "{\"caseheadword\":\"a\xff"
       "b\\ud800c\"}",
       "{\"incidentTitle\":\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\"}"},
      {"last duplicate wins", R"j({"casenumber":1,"casenumber":2})j",
       R"j({"incidentId":2})j"},
      {"top-level null", "null", "{}"},
      {"white space around", " \r\n\t{ \"casenumber\" : [ 1 , 2 ] }\n ",
       R"j({"incidentId":[1,2]})j"},
  };
  TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "in.json";
    WriteText(path, c.input);
    auto body = BuildJsonBody(path);
    // An assertion rather than an expectation, since the next line dereferences the body.
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, c.body);
  }
}

// Numbers pass through a double and come out in its shortest form, so spelling and excess
// precision are lost: 9007199254740993 is 2^53 + 1, which a double cannot hold, and becomes
// 9007199254740992. Exponents appear from 1e21 upwards, while 1e20 is written out. A value too
// small for a double becomes 0, whereas one too large is an error, as InvalidInputFails shows.
TEST(Mapper, NumbersAsTheyComeOut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1234", "1234"},
      {"12.50", "12.5"},
      {"1E3", "1000"},
      {"0.000001", "0.000001"},
      {"0.00000015", "1.5e-7"},
      {"1e21", "1e+21"},
      {"-2.5E+30", "-2.5e+30"},
      {"-0", "-0"},
      {"1e-400", "0"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"1e20", "100000000000000000000"},
  };
  TempDir dir;
  for (auto& c : cases) {
    std::string path = dir / "n.json";
    WriteText(path, std::string("{\"casenumber\":") + c.in + "}");
    auto body = BuildJsonBody(path);
    ASSERT_TRUE(body.ok()) << c.in << ": " << body.error().text();
    EXPECT_EQ(*body, std::string("{\"incidentId\":") + c.out + "}") << c.in;
  }
}

TEST(Mapper, InvalidInputFails) {
  // Some of these are well-formed JSON: an array, a string, a number and the booleans fail for
  // their top-level kind, and 1e400 fails for its range. The others break the syntax, including
  // the one that starts with a byte order mark.
  const char* cases[] = {
      "",
      "[1]",
      "\"s\"",
      "12",
      "true",
      "false",
      "{",
      "{} x",
      "\xef\xbb\xbf{}",
      "{\"casenumber\":1e400}",
      "{\"a\":}",
      "{'a':1}",
  };
  TempDir dir;
  std::string path = dir / "1234.json";
  for (const char* in : cases) {
    SCOPED_TRACE(std::string("input: ") + in);
    WriteText(path, in);
    auto body = BuildJsonBody(path);
    ASSERT_FALSE(body.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // decoder's own wording open.
    EXPECT_EQ(body.error().text().rfind("invalid JSON in 1234.json: ", 0), 0u)
        << body.error().text();
    EXPECT_FALSE(body.error().cause().ok())
        << "the decoder's error stays attached";
  }
  auto missing = BuildJsonBody(dir / "gone.json");
  ASSERT_FALSE(missing.ok());
  // A file that cannot be opened fails before decoding, so its error has no "invalid JSON" prefix.
  // The slash binds tighter than +, so the path is joined before the texts are.
  EXPECT_EQ(missing.error().text(),
            "open " + dir / "gone.json" + ": no such file or directory");
}

// A null that is found differs from a path that is not: "a.n" yields null in the body, while
// "a.n.x" yields nothing because null has no members. Arrays are not searched either, so "l.b"
// fails although an element has a "b".
TEST(Mapper, SourcePathsFollowObjectsOnly) {
  std::string text =
      R"j({"a":{"b":1,"n":null,"c":{"d":"x"}},"s":"str","l":[{"b":2}]})j";
  auto doc = testing::ParseJson(text);
  ASSERT_TRUE(doc.ok());
  struct Case {
    const char* path;
    const char* want;  // encoded value, or nullptr when not found
  } cases[] = {
      {"a.b", "1"},       {"a.n", "null"},    {"a.c.d", "\"x\""},
      {"a.x", nullptr},   {"s.b", nullptr},   {"l.b", nullptr},
      {"a.n.x", nullptr}, {"a.b.c", nullptr}, {"A.b", nullptr},
      {"", nullptr},      {"a.", nullptr},
  };
  for (auto& c : cases) {
    // A mapping of one row isolates the path: the body is either that single member or "{}".
    std::vector<FieldMapping> row = {{"v", c.path}};
    std::string body = c.want ? std::string("{\"v\":") + c.want + "}" : "{}";
    EXPECT_EQ(Outcome(MapJsonText(text, "x.json", row)), body) << c.path;
    // The oracle's own path lookup is held to the same table, since the comparison tests are worth
    // only as much as the oracle.
    const testing::JsonValue* v = testing::OracleResolvePath(&*doc, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(*testing::EncodeJsonCompact(*v), c.want) << c.path;
    }
  }
  EXPECT_EQ(testing::OracleResolvePath(nullptr, "a"), nullptr);
  // Ties the table to its six rows; adding or removing a default row means changing this number
  // too.
  EXPECT_EQ(kDefaultFieldMapping.size(), 6u);
}

TEST(Mapper, StreamingMatchesTreeOnTrickyDocuments) {
  // The outer object is itself one level, so this text nests exactly kJsonMaxDepth levels and
  // too_deep one more. Neither outcome is spelled out here; the mapper has to agree with the
  // oracle on both sides of the limit.
  std::string deep_ok = "{\"caseinfo\":" + std::string(kJsonMaxDepth - 1, '[') +
                        std::string(kJsonMaxDepth - 1, ']') + "}";
  std::string too_deep = "{\"caseinfo\":" + std::string(kJsonMaxDepth, '[') +
                         std::string(kJsonMaxDepth, ']') + "}";
  // No expected results are listed: the oracle supplies them, error texts included. When a text
  // has several faults, the two must therefore also agree on which one is reported.
  const std::string cases[] = {
      // Duplicates on every level of what is kept.
      R"j({"caseinfo":{"a":1},"caseinfo":[1],"casenumber":{"b":2,"b":{"c":3,"c":4}}})j",
      R"j({"caseDepartments":[{"viewName":"A"}],"caseDepartments":5})j",
      R"j({"caseDepartments":[{"viewName":"A"}],"caseDepartments":[{"viewName":"B"}]})j",
      R"j({"caseDepartments":[{"viewName":"A","viewName":1,"caseVehicles":[{"viewName":"E"}]}]})j",
      R"j({"caseDepartments":[{"viewName":"A","caseVehicles":[{"viewName":"E"}],"caseVehicles":{}}]})j",
      R"j({"caseDepartments":[{"caseVehicles":[{"viewName":"E","viewName":""},{"viewName":"","viewName":"F"}]}]})j",
      // The names only count at their own places.
      R"j({"x":{"caseDepartments":[{"viewName":"A"}]},"caseinfo":{"caseDepartments":[{"viewName":"B","caseVehicles":[{"viewName":"C"}]}]}})j",
      R"j({"caseDepartments":[{"viewName":{"viewName":"X"},"caseVehicles":[{"viewName":{"viewName":"Y"}},{"s":{"viewName":"Z"}}]}]})j",
      R"j({"caseDepartments":[{"viewName":"A","caseVehicles":[[{"viewName":"E"}]]}],"caseVehicles":[{"viewName":"Q"}]})j",
      R"j({"caseDepartments":[[{"viewName":"A"}],{"x":[{"viewName":"B"}],"viewName":"C"}]})j",
      R"j([{"caseDepartments":[{"viewName":"A"}]}])j",
      // Kept objects: sorted by raw key bytes, not by their escaped form.
      "{\"caseinfo\":{\"b\":1,\"a\":{\"y\":[{\"z\":1,\"z\":2}],\"x\":{}},\"\":"
      "null,"
      "\"\\u003c\":1,\"<a\":2,\"\xc3\xa9\":3,\"\\\"\":4,\"\\u0001\":5,\"\\n\":"
      "6}}",
      "{\"caseheadword\":\"a\xff\\ud800\xe2\x80\xa8<&>\\u0000\",\"caseinfo\":["
      "\"\\ud83d\\ude00\"]}",
      R"j({"caseinfo":[[],{},[{}],{"":{}}],"casetime":-0,"caselocation":1e-400,"casecategory":true})j",
      // Errors: syntax first, then range, then the top-level kind.
      "",
      "   ",
      "{",
      "[1,]",
      "{\"caseinfo\":1e400}",
      "{\"a\":1e400,}",
      "1e400",
      "[1e400",
      "\"s\"",
      "true",
      "12",
      "[{}]",
      "{}x",
      "\xef\xbb\xbf{}",
      "nul",
      "{\"caseinfo\":[1,2}",
      "{\"caseinfo\" 1}",
      "{\"caseDepartments\":[{\"viewName\":\"A\"}",
      "null",
      " null ",
      deep_ok,
      too_deep,
  };
  for (const std::string& text : cases) ExpectSameAsTree(text);
}

TEST(Mapper, StreamingMatchesTreeOnRandomDocuments) {
  testing::RandomJson gen(2024,
                          {"casenumber", "caseinfo", "caseheadword",
                           "caseDepartments", "viewName", "caseVehicles"},
                          {"caseDepartments", "caseVehicles"});
  // Fixed seeds make a failing document come back on the next run with the same library.
  std::mt19937 rng(7);
  int informed = 0;
  for (int i = 0; i < 3000; ++i) {
    // Every fourth document comes from Document() and the rest from ObjectDocument().
    std::string doc = i % 4 == 3 ? gen.Document() : gen.ObjectDocument();
    ExpectSameAsTree(doc);
    // Counts the documents that reach the department code, so that the check after the loop can
    // tell whether the comparison exercised it at all.
    if (Outcome(MapJsonText(doc, "x")).find("incidentInformed") !=
        std::string::npos) {
      ++informed;
    }
    // A damaged copy: cut short, or one byte changed.
    std::string bad = doc;
    // The range includes bad.size(), which is no valid byte to overwrite; that case goes to the
    // resize branch and leaves the copy whole.
    size_t at = std::uniform_int_distribution<size_t>(0, bad.size())(rng);
    if (i % 2 == 0 || at == bad.size()) {
      bad.resize(at);
    } else {
      // The literal holds 11 characters, so index 11 picks its terminating NUL, which puts a zero
      // byte into the text as one more kind of damage.
      bad[at] = "{}[],:\"\\x0 "[std::uniform_int_distribution<int>(0, 11)(rng)];
    }
    ExpectSameAsTree(bad);
    // One differing input is enough to work from; going on could flood the log with thousands.
    if (HasFailure()) break;
  }
  EXPECT_GT(informed, 15) << "the documents rarely reach incidentInformed";
}

TEST(Mapper, DottedPathsResolveLikeTheTree) {
  // The rows overlap on purpose: "a" is a prefix of "a.b", which is a prefix of "a.b.c", and t1
  // and t5 share one source. A single value may thus have to be kept whole, searched inside and
  // written twice.
  const std::vector<FieldMapping> mapping = {{"t1", "a.b"},
                                             {"t2", "a"},
                                             {"t3", "a.b.c"},
                                             {"t4", "x.y"},
                                             {"t5", "a.b"}};
  // Repeated keys must also undo what an earlier member gave. In the second text the last "a"
  // counts, so "a.b" is 2 and "a.b.c" no longer resolves: {"t1":2,"t2":{"b":2},"t5":2}.
  const char* cases[] = {
      R"j({"a":{"b":{"c":1}}})j",
      R"j({"a":{"b":{"c":1}},"a":{"b":2}})j",
      R"j({"a":{"b":{"c":1},"b":{"d":2}}})j",
      R"j({"a":{"b":1,"x":{"b":2}},"x":{"y":[{"y":1}]}})j",
      R"j({"a":[{"b":1}],"x":"y"})j",
      R"j({"a":{"b":{"c":1}},"a":null})j",
      R"j({"b":{"c":1},"a":{"a":{"b":1}}})j",
  };
  for (const char* text : cases) ExpectSameAsTree(text, mapping);
  // The generator is given just the five key names that the mapping's paths are made of.
  testing::RandomJson gen(99, {"a", "b", "c", "x", "y"});
  for (int i = 0; i < 1000 && !HasFailure(); ++i) {
    ExpectSameAsTree(gen.ObjectDocument(), mapping);
  }
}

TEST(Mapper, SizeLimit) {
  TempDir dir;
  std::string path = dir / "big.json";
  auto write_padded = [&](int64_t size) {
    std::string text = "{\"casenumber\":1}";
    // Trailing spaces are legal JSON, so the text stays valid at every size and the limit alone
    // decides the outcome.
    text.resize(static_cast<size_t>(size), ' ');
    WriteText(path, text);
  };
  std::string limit_text = "larger than the 16 MiB limit for incident files";
  // The limit is inclusive: 16777216 bytes pass and one more is refused.
  write_padded(kMaxIncidentFileBytes);
  auto at_limit = BuildJsonBody(path);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
  EXPECT_EQ(*at_limit, "{\"incidentId\":1}");

  write_padded(kMaxIncidentFileBytes + 1);
  EXPECT_EQ(Outcome(BuildJsonBody(path)),
            "ERR: big.json is 16777217 bytes, " + limit_text);

  // Far too large to read: refused by its size alone.
  {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Extending the emptied file sets its size to 68719476736 bytes without writing data, so the
    // test needs neither the disk space nor the time.
    ASSERT_EQ(ftruncate(fd, int64_t{64} << 30), 0);
    close(fd);
  }
  EXPECT_EQ(Outcome(BuildJsonBody(path)),
            "ERR: big.json is 68719476736 bytes, " + limit_text);
}

TEST(Mapper, StopsReadingWhenTheInputGrowsPastTheLimit) {
  // A stream socket reports size 0 and goes on giving bytes, as a file that
  // is being appended to does; the reader must stop just past the limit.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The thread gets its own copy of the descriptor number and is the one that closes that end.
  std::thread writer([fd = sv[1]] {
    std::string chunk(65536, ' ');
    // Sending is capped at twice the limit, so the thread would end even if the reader took
    // everything.
    for (int64_t sent = 0; sent < 2 * kMaxIncidentFileBytes;) {
      // Once the reader's end is closed, send would raise SIGPIPE and kill the test program; with
      // MSG_NOSIGNAL it returns an error, which ends the loop.
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    close(fd);
  });
  // No size is passed, so the limit must be caught while reading. The path need not exist, as it
  // only supplies the base name for the error.
  Result<std::string> body = BuildJsonBody(sv[0], "/in/grow.json");
  // This must come before the join: the writer may be blocked in send on a full socket buffer, and
  // closing the peer is what releases it.
  close(sv[0]);
  writer.join();
  EXPECT_EQ(Outcome(body),
            "ERR: grow.json grew past the 16 MiB limit for incident files "
            "while it was read");
}

TEST(Mapper, DescriptorFormReadsFromTheCallersDescriptor) {
  TempDir dir;
  std::string path = dir / "7.json";
  WriteText(path,
            R"j({"casenumber":"7","caseDepartments":[{"viewName":"S"}]})j");
  // The UniqueFd keeps ownership and lends the number to BuildJsonBody through get().
  Result<UniqueFd> fd = OpenRegularNoFollow(path);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(Outcome(BuildJsonBody(fd->get(), path)),
            R"j({"incidentId":"7","incidentInformed":["S"]})j");
  WriteText(path, "[]");
  EXPECT_EQ(Outcome(BuildJsonBody(path)),
            "ERR: invalid JSON in 7.json: cannot decode array into an object");
}

// Peak of the bytes allocated while f runs, above what was live before.
template <typename F>
int64_t PeakAllocation(F f) {
  // The counters cover the whole program, so allocations by other threads during f would be
  // included in the result.
  int64_t base = g_live_bytes.load();
  // Lowering the peak to the current level discards earlier highs. With 10 MB live before and a
  // high of 22 MB during f, the result is 12 MB, even if f has released everything by then.
  g_peak_bytes.store(base);
  f();
  return g_peak_bytes.load() - base;
}

TEST(Mapper, MemoryStaysASmallMultipleOfTheInput) {
  constexpr size_t kSize = 4 << 20;
  // Repeats item while the text with its tail stays below kSize, so each document is well-formed
  // and falls just short of 4 MiB.
  auto fill = [](std::string head, const std::string& item, std::string tail) {
    std::string text = std::move(head);
    while (text.size() + item.size() + tail.size() < kSize) text += item;
    return text + tail;
  };
  struct Case {
    const char* name;
    std::string text;
    double max_ratio;  // peak allocation over the file's size
  } cases[] = {
      {"array of zeros", fill("{\"caseinfo\":[0", ",0", "]}"), 2.5},
      {"array of zeros at the top", fill("[0", ",0", "]"), 1.5},
      {"string", fill("{\"caseheadword\":\"", "x", "\"}"), 3.2},
      {"small objects", fill("{\"caseinfo\":[{}", ",{\"b\":1,\"a\":[2]}", "]}"),
       2.5},
      {"wide object", fill("{\"caseinfo\":{\"\":0", ",\"k\":0", "}}"), 5.0},
      {"departments",
       fill("{\"caseDepartments\":[{}",
            ",{\"viewName\":\"S\",\"caseVehicles\":[{\"viewName\":\"E\"}]}",
            "]}"),
       2.5},
  };
  TempDir dir;
  std::string path = dir / "big.json";
  for (const Case& c : cases) {
    WriteText(path, c.text);
    std::string body;
    // The input text was allocated beforehand and belongs to the base, so only the mapper's own
    // memory counts. Success is not required: the top-level array is refused, and its case
    // measures what a failing run uses.
    int64_t peak = PeakAllocation([&] {
      Result<std::string> r = BuildJsonBody(path);
      if (r.ok()) body = std::move(*r);
    });
    double ratio = static_cast<double>(peak) / static_cast<double>(kSize);
    EXPECT_LT(ratio, c.max_ratio) << c.name;
    // The measured ratios are printed even on success, so that the distance to each bound can be
    // seen.
    std::printf("%-26s peak %.2f x input\n", c.name, ratio);
  }
}

}  // namespace
}  // namespace vorn
