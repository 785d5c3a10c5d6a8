// Small text helpers of the command-line framework: joining and quoting
// lists of words the way its messages show them. Pure functions, any thread.
#ifndef VORN_COMMANDS_CLI_TEXT_H_
#define VORN_COMMANDS_CLI_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// The words with sep between them.
std::string Join(const std::vector<std::string>& words, std::string_view sep);

// The form a list of words takes in messages: [a b c].
std::string ListText(const std::vector<std::string>& words);

// A list of words as messages show it: [`a` `b`], each word in back-quotes,
// or in double quotes (QuoteString) when back-quotes cannot hold it.
std::string BackquoteList(const std::vector<std::string>& words);

// s without the ASCII white space at its end.
std::string TrimRightSpace(std::string s);

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

inline bool Contains(std::string_view s, char c) {
  return s.find(c) != std::string_view::npos;
}

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_TEXT_H_
