#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vorn {
namespace {

TEST(Text, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\f\v\n\t", "abc"},
      {"a b", "a b"},  // inner space stays
      {"  a \t b  ", "a \t b"},
      {" ", ""},
      {"\xc2\x85"
       "x"
       "\xc2\x85",
       "x"},  // U+0085 next line
      {"\xc2\xa0"
       "x"
       "\xc2\xa0",
       "x"},  // U+00A0 no-break space
      {"\xe1\x9a\x80"
       "x",
       "x"},  // U+1680 ogham space
      {"\xe2\x80\x80"
       "x"
       "\xe2\x80\x8a",
       "x"},                   // U+2000 .. U+200A
      {"\xe2\x80\x85x", "x"},  // U+2005
      {"x\xe2\x80\xa8", "x"},  // U+2028 line separator
      {"x\xe2\x80\xa9", "x"},  // U+2029 paragraph sep.
      {"\xe2\x80\xaf"
       "x",
       "x"},  // U+202F
      {"\xe2\x81\x9f"
       "x",
       "x"},  // U+205F
      {"\xe3\x80\x80"
       "x"
       "\xe3\x80\x80",
       "x"},  // U+3000 ideographic
      // Not white space: zero-width space, byte order mark, Mongolian
      // vowel separator.
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},
      {"\xef\xbb\xbf"
       "x",
       "\xef\xbb\xbf"
       "x"},
      {"\xe1\xa0\x8e"
       "x",
       "\xe1\xa0\x8e"
       "x"},
      {"x\xc2", "x\xc2"},  // truncated sequence stays
      {"\xa0x", "\xa0x"},  // a lone continuation byte stays
      {" \xff ", "\xff"},
      {"\xc2\x85\xc2\xa0 \t", ""},  // only white space
      {"\xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << "[" << in << "]";
    EXPECT_EQ(IsBlank(in), want.empty()) << "[" << in << "]";
  }
}

TEST(Text, ToLowerASCII) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC", "abc"},
      {"StAtUs", "status"},
      {"a-Z_0@[`{", "a-z_0@[`{"},
      {"\xc3\x84"
       "B",
       "\xc3\x84"
       "b"},  // non-ASCII unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLowerASCII(in), want) << in;
}

// A cut never splits a UTF-8 sequence; what is left out is counted, bytes
// the caller dropped included.
TEST(Text, Abridge) {
  const std::string more = "\u2026 (";
  struct Case {
    std::string in;
    size_t max;
    uint64_t total;
    std::string want;
  } cases[] = {
      {"", 4, 0, ""},
      {"abcd", 4, 4, "abcd"},
      {"abcde", 4, 5, "abcd" + more + "1 more bytes)"},
      {"abcd", 4, 1000, "abcd" + more + "996 more bytes)"},
      {"ab", 4, 1000, "ab" + more + "998 more bytes)"},
      {"abc\xc3\xa9", 4, 5, "abc" + more + "2 more bytes)"},     // é
      {"ab\xe2\x82\xac!", 4, 6, "ab" + more + "4 more bytes)"},  // €
      {"ab\xe2\x82\xac!", 5, 6, "ab\xe2\x82\xac" + more + "1 more bytes)"},
      {"a\xf0\x9f\x98\x80"
       "b",
       4, 6, "a" + more + "5 more bytes)"},  // 😀
      // Bytes that are no UTF-8 are single characters.
      {"abc\xff\xfe", 4, 5, "abc\xff" + more + "1 more bytes)"},
      {"ab\x80\x80\x80", 4, 5, "ab\x80\x80" + more + "1 more bytes)"},
      {"ab\xe2\x82", 3, 4, "ab\xe2" + more + "1 more bytes)"},
      {"abc", 4, 2, "abc"},  // a total below the size counts the size
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Abridge(c.in, c.max, c.total), c.want)
        << QuoteString(c.in) << " max " << c.max << " total " << c.total;
  }
}

// Bytes, the length DecodeUtf8 reports at offset 0 and the code point for a
// valid sequence.
TEST(Text, EditDistance) {
  const struct {
    const char* a;
    const char* b;
    size_t want;
  } cases[] = {
      {"", "", 0},          {"", "abc", 3},        {"abc", "", 3},
      {"stat", "start", 1}, {"stat", "status", 2}, {"stat", "stop", 2},
      {"stat", "state", 1}, {"hepl", "help", 2},   {"kitten", "sitting", 3},
      {"c", "config", 5},   {"flaw", "lawn", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Text, DecodeUtf8) {
  struct Case {
    std::string in;
    size_t len;
    char32_t r;
  } cases[] = {
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},   // smallest two-byte form
      {"\xc3\xa9x", 2, 0xE9},  // stops after the sequence
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},  // smallest three-byte form
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xed\x9f\xbf", 3, 0xD7FF},  // just below the surrogates
      {"\xee\x80\x80", 3, 0xE000},  // just above them
      {"\xef\xbf\xbd", 3, 0xFFFD},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},  // smallest four-byte form
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},  // the last code point
      // Overlong forms.
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\x80", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x80\x80\x80", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // Surrogates, high and low.
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf7\xbf\xbf\xbf", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      // Truncated by the end of the text or by a byte that does not continue.
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3x", 0, 0},
      {"\xe2\x82x", 0, 0},
      {"\xf0\x9f\x98\xc3\xa9", 0, 0},
      // Bytes that never start a sequence.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xfe", 0, 0},
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t r = 0x7777;
    size_t len = DecodeUtf8(c.in, 0, &r);
    EXPECT_EQ(len, c.len) << QuoteString(c.in);
    EXPECT_EQ(r, c.len == 0 ? 0x7777 : c.r) << QuoteString(c.in);
  }
  // Decoding starts at the offset given and never reads past the end.
  char32_t r = 0;
  EXPECT_EQ(DecodeUtf8("x\xc3\xa9", 1, &r), 2u);
  EXPECT_EQ(r, 0xE9u);
  EXPECT_EQ(DecodeUtf8(std::string_view("\xc3\xa9", 1), 0, &r), 0u);
}

// Every valid code point survives AppendUtf8 and DecodeUtf8; every
// surrogate encoded the same way is refused.
TEST(Text, DecodeUtf8RoundTrip) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string s;
    AppendUtf8(&s, c);
    char32_t r = 0;
    size_t len = DecodeUtf8(s, 0, &r);
    if (c >= 0xD800 && c <= 0xDFFF) {
      ASSERT_EQ(len, 0u) << std::hex << uint32_t{c};
    } else {
      ASSERT_EQ(len, s.size()) << std::hex << uint32_t{c};
      ASSERT_EQ(r, c);
    }
  }
}

TEST(Text, QuoteString) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"foo", "\"foo\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"'", "\"'\""},
      {"tab\there", "\"tab\\there\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable UTF-8 stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
      {"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},          // CJK
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
      {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen (format)
      {"\xcd\xb8", "\"\\u0378\""},                   // unassigned
      {"\xe0\xa2\x90", "\"\\u0890\""},               // format, Unicode 14
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero width space
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xe3\x80\x80", "\"\\u3000\""},               // ideographic space
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte order mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD is a symbol
      {"\xef\xbf\xbe", "\"\\ufffe\""},               // non-character
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},       // private use
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\xff", "\"\\xff\""},  // invalid byte
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc3", "\"\\xc3\""},  // truncated sequence
      {"\xe2\x82x", "\"\\xe2\\x82x\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteString(in), want) << in;

  // Inside single quotes the double quote needs no escape and the single
  // quote does.
  EXPECT_EQ(QuoteString("a'b\"c", '\''), "'a\\'b\"c'");
}

// One code point as a character literal; a byte of a command line is taken
// as the code point of the same value.
TEST(Text, QuoteRune) {
  const std::pair<char32_t, std::string> cases[] = {
      {'x', "'x'"},
      {'=', "'='"},
      {'\'', "'\\''"},
      {'"', "'\"'"},
      {'\\', "'\\\\'"},
      {'\t', "'\\t'"},
      {'\a', "'\\a'"},
      {0, "'\\x00'"},
      {0x7f, "'\\x7f'"},
      {0x85, "'\\u0085'"},
      {0xa0, "'\\u00a0'"},
      {0xe9, "'\xc3\xa9'"},
      {0x378, "'\\u0378'"},
      {0xfffd, "'\xef\xbf\xbd'"},
      {0x1f600, "'\xf0\x9f\x98\x80'"},
      {0xe0001, "'\\U000e0001'"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteRune(in), want) << std::hex << uint32_t{in};
  }
}

TEST(Text, IsPrintableRune) {
  const std::pair<char32_t, bool> cases[] = {
      {0, false},        {0x1f, false},     {' ', true},     {'~', true},
      {0x7f, false},     {0x9f, false},     {0xa0, false},   {0xa1, true},
      {0xad, false},     {0x377, true},     {0x378, false},  {0x37a, true},
      {0x2028, false},   {0x3000, false},   {0xd800, false}, {0xe000, false},
      {0xfffd, true},    {0xfffe, false},   {0x1f600, true}, {0xe0001, false},
      {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(IsPrintableRune(in), want) << std::hex << uint32_t{in};
  }
}

}  // namespace
}  // namespace vorn
