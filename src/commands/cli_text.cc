/*
 * Joins words for messages, where BackquoteList picks the quotes of each word by its characters
 * before ListText puts the list in brackets: a and a`b become [`a` "a`b"].
 */
#include "commands/cli_text.h"

#include "base/text.h"

namespace vorn::cli {

namespace {

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t len = DecodeUtf8(s, i, &r);
    if (len == 0 || r == 0xfeff || r == '`') return false;
    i += len;
    // Tab is the one character below space that passes; a newline or DEL sends the word to
    // QuoteString. An empty word never enters the loop and gets back-quotes.
    if ((r < ' ' && r != '\t') || r == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

std::string ListText(const std::vector<std::string>& words) {
  return "[" + Join(words, " ") + "]";
}

std::string BackquoteList(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) {
    quoted.push_back(CanBackquote(w) ? "`" + w + "`" : QuoteString(w));
  }
  return ListText(quoted);
}

std::string TrimRightSpace(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' ||
          s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

}  // namespace vorn::cli
