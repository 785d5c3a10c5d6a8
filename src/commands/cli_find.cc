/*
 * Walks down the command tree from the root, one typed word at a time. Each round of Find takes
 * the first word that is neither a flag nor a flag's value, matches it to a child and removes it
 * from the arguments, so flags typed before a subcommand stay for later parsing. The walk ends
 * when no word is left or no child matches.
 */
#include "commands/cli_find.h"

#include <algorithm>

#include "base/text.h"
#include "commands/cli_flags.h"
#include "commands/cli_text.h"

namespace vorn::cli {

namespace {

constexpr int kSuggestionDistance = 2;

// The words of args that are not flags or flag values.
std::vector<std::string> StripFlags(const std::vector<std::string>& args,
                                    const Node& n) {
  std::vector<std::string> commands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (ConsumesNext(n, s)) {
      // The word after the flag is its value; a flag with only one word
      // after it ends the search.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// Skips flag values as StripFlags does, so an equal word used as a value survives: if `--name`
// takes a value, removing x from `--name x x` leaves `--name x`.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args,
                                        const Node& n, const std::string& x) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (ConsumesNext(n, s)) {
      ++pos;
      continue;
    }
    if (!HasPrefix(s, "-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + pos);
      out.insert(out.end(), args.begin() + pos + 1, args.end());
      return out;
    }
  }
  return args;
}

// Sets *called to the word as typed, alias included, and leaves it alone when nothing matches, so
// Find keeps the last matched word.
Node* FindNext(const Node& n, const std::string& word, std::string* called) {
  for (Node* c : n.children) {
    if (c->Name() == word) {
      *called = word;
      return c;
    }
    for (std::string_view a : c->command->aliases) {
      if (a == word) {
        *called = word;
        return c;
      }
    }
  }
  return nullptr;
}

std::string Suggestions(const Node& n, const std::string& typed) {
  std::string lower = ToLowerASCII(typed);
  std::string out;
  for (const Node* c : n.children) {
    if (!IsAvailable(*c)) continue;
    std::string name = ToLowerASCII(c->Name());
    // Case is ignored on both sides. Typing `stat` offers `status` because it is a prefix, and
    // `start` because it is one edit away.
    if (EditDistance(lower, name) <= kSuggestionDistance ||
        HasPrefix(name, lower)) {
      out += "\t" + std::string(c->Name()) + "\n";
    }
  }
  if (out.empty()) return out;
  return "\n\nDid you mean this?\n" + out;
}

}  // namespace

Found Find(Node* root, const std::vector<std::string>& args) {
  Found f;
  f.cmd = root;
  f.args = args;
  f.called_as = std::string(root->Name());
  for (;;) {
    std::vector<std::string> words = StripFlags(f.args, *f.cmd);
    if (words.empty()) break;
    Node* next = FindNext(*f.cmd, words[0], &f.called_as);
    if (next == nullptr) break;
    // Must run before f.cmd moves on: the flags of the current command decide which words are
    // values.
    f.args = ArgsMinusFirst(f.args, *f.cmd, words[0]);
    f.cmd = next;
  }
  // Only the root turns a leftover word into an error.
  if (f.cmd->arg_rule == ArgRule::kLegacy && !f.cmd->children.empty() &&
      f.cmd->parent == nullptr) {
    // For other commands the leftover words just stay in f.args, where Resolve applies the
    // argument rule.
    std::vector<std::string> words = StripFlags(f.args, *f.cmd);
    if (!words.empty()) {
      f.error = "unknown command " + QuoteString(words[0]) + " for " +
                QuoteString(CommandPath(*f.cmd)) +
                Suggestions(*f.cmd, words[0]);
    }
  }
  return f;
}

}  // namespace vorn::cli
