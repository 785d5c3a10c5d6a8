/*
 * Checks the path helpers against tables of inputs and exact results, one table per function. The
 * rows are only text, so a path such as /home/pi/jsons need not exist. A failure prints the input
 * of its row, in brackets where blanks or an empty string would be hard to see.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

// The longest ".." row shows the folding best: in abc/def/../../../ghi/jkl/../../../mno the first
// two ".." remove def and abc and the third is kept, then two more remove jkl and ghi and the last
// is kept, which leaves ../../mno.
TEST(Path, CleanPath) {
  const PathCase cases[] = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Trailing slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"/home/pi/jsons/", "/home/pi/jsons"},
      // Repeated slashes.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"//", "/"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"/data/./in", "/data/in"},
      {"./a", "a"},
      {"/.", "/"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/../b", "/b"},
      {"a/../../b", "../b"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only look special, and bytes kept as they are.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/.b/c..", "..a/.b/c.."},
      {" a / b ", " a / b "},
      {"/x/ /..", "/x"},
      {"a\\b/..", "."},
      {"/\xff/./\xc3\xa9", "/\xff/\xc3\xa9"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "[" << c.in << "]";
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want) << "[" << c.in << "]";
  }
}

// BaseName does not clean its input, so a/.. gives ".." and not the name of a parent.
TEST(Path, BaseName) {
  const PathCase cases[] = {
      {"", "."},        {".", "."},         {"/.", "."},
      {"/", "/"},       {"////", "/"},      {"x/", "x"},
      {"abc", "abc"},   {"abc/def", "def"}, {"a/b/.x", ".x"},
      {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"/home/pi/1234.json", "1234.json"},
      {"a/b//", "b"},   {"..", ".."},       {"a/..", ".."},
      {" x ", " x "},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.want) << "[" << c.in << "]";
  }
}

// In x/ the last element is the empty text after the slash, so the directory is x, which is also
// what BaseName returns for it.
TEST(Path, DirName) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/.x", "a/b"},
      {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
      {"/home/pi//jsons/./1234.json", "/home/pi/jsons"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(DirName(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(Path, JoinPath) {
  // A rooted b does not replace a: /a and /b give /a/b. A ".." in b can climb out of a, as /x/
  // with ../y gives /y.
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"/", "a", "/a"},
      {"a", "", "a"},
      {"/x/", "../y", "/y"},
      {"/quarantine", "1234.json", "/quarantine/1234.json"},
      {"a/b", "../../..", ".."},
      {"/a", "/b", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(Path, FileExtension) {
  // The case of the extension is kept, and only its last part counts, so 1234.json.tmp gives .tmp.
  // The dot in /j.d/1234 is not reached, because the scan from the end stops at the slash.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/j/1234.json", ".json"},
      {"/j/1234.JSON", ".JSON"},
      {"/j/.json", ".json"},
      {"/j/1234.json.tmp", ".tmp"},
      {"/j/1234", ""},
      {"/j/1234.", "."},
      {"/j.d/1234", ""},
      {"x.pdf", ".pdf"},
      {"", ""},
      {"/", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileExtension(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vorn
