/*
 * Renders the text shown for a command. HelpString puts the description in front of UsageString,
 * which appends its sections in a fixed order; each section brings its own leading line breaks,
 * and one newline closes the whole. Tables are laid out in two passes, first measuring the widest
 * entry and then padding the others to it.
 */
#include "commands/cli_help.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "commands/cli_text.h"

namespace vorn::cli {

namespace {

constexpr size_t kMinNamePadding = 11;

std::string UseLine(const Node& n) {
  std::string line = n.parent == nullptr ? std::string(n.command->use)
                                         : CommandPath(*n.parent) + " " +
                                               std::string(n.command->use);
  // A use text that already places [flags] itself is left alone, so the word is not shown twice.
  if (n.flags_in_use_line && !n.flags.empty() &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// Splits a back-quoted name out of a flag's usage text: "a `file` name" gives
// the value name "file"; otherwise the type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  // The first pair of back quotes counts: "write to `file`" gives file and "write to file". A
  // single back quote stays in the text and the type word is used.
  size_t open = f.usage.find('`');
  if (open != std::string_view::npos) {
    size_t close = f.usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(f.usage.substr(open + 1, close - open - 1));
      std::string usage = std::string(f.usage.substr(0, open)) + name +
                          std::string(f.usage.substr(close + 1));
      return {name, usage};
    }
  }
  return {f.is_bool ? "" : "string", std::string(f.usage)};
}

std::string FlagUsages(const Node& n) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : SortedFlags(n)) {
    std::string left =
        f->shorthand != '\0'
            ? std::string("  -") + f->shorthand + ", --" + std::string(f->name)
            : "      --" + std::string(f->name);
    auto [var, usage] = UnquoteUsage(*f);
    if (!var.empty()) left += " " + var;
    // A default of false or of no text is not worth showing, so only others get a "(default ...)"
    // note.
    bool zero =
        f->is_bool ? f->default_value == "false" : f->default_value.empty();
    if (!zero) {
      usage += f->is_bool ? " (default " + std::string(f->default_value) + ")"
                          : " (default " + QuoteString(f->default_value) + ")";
    }
    // The size has to be read before left is moved from on the next line.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // width is the largest left, so the subtraction cannot wrap. With a widest entry of 21, "  -h,
    // --help" (12) gets 12 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace

std::string UsageString(const Node& n) {
  bool has_subs = HasAvailableSubCommands(n);
  std::string out = "Usage:";
  if (n.runnable) out += "\n  " + UseLine(n);
  if (has_subs) out += "\n  " + CommandPath(n) + " [command]";
  if (!n.command->aliases.empty()) {
    out += "\n\nAliases:\n  " + std::string(n.Name());
    for (std::string_view a : n.command->aliases) {
      out += ", ";
      out += a;
    }
  }
  if (!n.command->example.empty()) {
    out += "\n\nExamples:\n";
    out += n.command->example;
  }
  if (has_subs) {
    out += "\n\nAvailable Commands:";
    size_t pad = kMinNamePadding;
    // All children are measured, even those skipped below, so pad is never less than a printed
    // name's size.
    for (const Node* c : n.children) pad = std::max(pad, c->Name().size());
    for (const Node* c : SortedChildren(n)) {
      if (!IsAvailable(*c) && c->Name() != kHelpCmdName) continue;
      std::string name(c->Name());
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " ";
      out += c->command->short_desc;
    }
  }
  if (!n.flags.empty()) {
    out += "\n\nFlags:\n" + TrimRightSpace(FlagUsages(n));
  }
  if (has_subs) {
    out += "\n\nUse \"" + CommandPath(n) +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string HelpString(const Node& n) {
  std::string out;
  std::string_view desc = n.command->long_desc.empty() ? n.command->short_desc
                                                       : n.command->long_desc;
  // Trailing blanks go first, so exactly one empty line parts the description from the usage.
  std::string top = TrimRightSpace(std::string(desc));
  if (!top.empty()) out = top + "\n\n";
  if (n.runnable || !n.children.empty()) out += UsageString(n);
  return out;
}

}  // namespace vorn::cli
