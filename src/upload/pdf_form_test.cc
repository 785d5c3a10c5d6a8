/*
 * Checks the PDF form from its parts up to the whole: id parsing and name escaping by tables, the
 * random boundary by its properties, then complete bodies built from files in a temporary
 * directory. Each build draws a new boundary, so WithB swaps it for a fixed letter before layouts
 * are compared. The last test feeds paths that must fail and pins their error texts.
 */
#include "upload/pdf_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/peers.h"
#include "upload/multipart.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::WriteText;

// The rows fix which separator counts: the last dot, then the last "_" of what remains, within the
// base name alone. "dir.v2/file" gives "file" because the directory's dot is not searched, and
// "_x.pdf" gives an empty id.
TEST(PdfFilename, IncidentIdTable) {
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"1234.pdf", "1234"},
      {"1234_report.pdf", "1234"},
      {"2024-0815_report.pdf", "2024 0815"},
      {"a-b_c-d.pdf", "a b"},
      {"A_B_C.pdf", "A_B"},
      {"12-34.pdf", "12 34"},
      {"x.y_z.pdf", "x.y"},
      {"name.tar.pdf", "name.tar"},
      {"1234.PDF", "1234"},
      {"x_.pdf", "x"},
      {"_x.pdf", ""},
      {".pdf", ""},
      {"/home/pi/pdfs/2024-0815_report.pdf", "2024 0815"},
      {"/home/pi/pdfs/99_a.pdf/", "99"},
      {"noext", "noext"},
      {"", ""},
      {"/", "/"},
      {"dir.v2/file", "file"},
      {"--_x.pdf", "  "},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ParsePdfFilename(c.path), c.id) << "path: \"" << c.path << "\"";
  }
}

// Quote, backslash, CR and LF change; a literal "%0A" passes through as it is, so "a\nb.pdf" and
// "a%0Ab.pdf" come out alike and the escaping cannot be undone.
TEST(Multipart, EscapingOfQuotedNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.pdf", "plain.pdf"}, {"a\"b.pdf", "a\\\"b.pdf"},
      {"a\\b.pdf", "a\\\\b.pdf"}, {"a\nb.pdf", "a%0Ab.pdf"},
      {"a\rb.pdf", "a%0Db.pdf"},  {"tab\tü.pdf", "tab\tü.pdf"},
      {"%0A.pdf", "%0A.pdf"},
  };
  for (auto& c : cases) EXPECT_EQ(EscapeQuotes(c.in), c.out) << c.in;
}

TEST(Multipart, BoundaryIsSixtyLowerHexAndFresh) {
  auto a = RandomBoundary(), b = RandomBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Replaces the boundary by "B" so that layouts can be compared as text.
std::string WithB(const MultipartBody& m) {
  std::string boundary = m.content_type.substr(m.content_type.find('=') + 1);
  std::string s = m.body;
  // Searching from the start each time still ends, since the capital "B" put in cannot be part of
  // a lower-hex boundary.
  for (size_t p; (p = s.find(boundary)) != std::string::npos;) {
    s.replace(p, boundary.size(), "B");
  }
  return s;
}

TEST(Multipart, BodyLayoutByteForByte) {
  TempDir dir;
  // The explicit length 16 keeps the NUL byte and what follows it in the first content. The third
  // row shows that the id goes out raw while the same characters are escaped in the filename.
  struct Case {
    std::string name, content, id, quoted_name;
  } cases[] = {
      {"2024-0815_report.pdf", std::string("%PDF-1.4\n\x00\xff\r\nend", 16),
       "2024 0815", "2024-0815_report.pdf"},
      {"empty.pdf", "", "empty", "empty.pdf"},
      {"q\"u\\o\nte.pdf", "x", "q\"u\\o\nte", "q\\\"u\\\\o%0Ate.pdf"},
      {"_.pdf", "--B--", "", "_.pdf"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    WriteText(path, c.content);
    auto m = BuildMultipartBody(path);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->content_type.rfind("multipart/form-data; boundary=", 0), 0u);
    // 30 is the length of the prefix checked above, 60 that of the boundary.
    EXPECT_EQ(m->content_type.size(), 30u + 60u);
    std::string want =
        "--B\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n" +
        c.id +
        "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"" +
        c.quoted_name +
        "\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n" +
        c.content + "\r\n--B--\r\n";
    EXPECT_EQ(WithB(*m), want);
    // Built again: only the boundary differs.
    auto again = BuildMultipartBody(path);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->content_type, m->content_type);
    EXPECT_EQ(WithB(*again), WithB(*m));
  }
}

TEST(Multipart, UnreadableFilesFail) {
  TempDir dir;
  WriteText(dir / "real.pdf", "secret");
  ASSERT_EQ(symlink((dir / "real.pdf").c_str(), (dir / "link.pdf").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.pdf").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "dir.pdf").c_str(), 0700), 0);
  // The first three fail at the open; the directory gets past it and fails in ReadAll, hence
  // "read" in its text.
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir / "gone.pdf",
       "open " + dir / "gone.pdf" + ": no such file or directory"},
      {dir / "link.pdf",
       "open " + dir / "link.pdf" + ": too many levels of symbolic links"},
      {dir / "fifo.pdf", "open " + dir / "fifo.pdf" + ": not a regular file"},
      {dir / "dir.pdf", "read " + dir / "dir.pdf" + ": is a directory"},
  };
  for (auto& c : cases) {
    auto m = BuildMultipartBody(c.path);
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vorn
