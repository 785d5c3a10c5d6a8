#include "commands/cli.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "commands/cli_scripts.h"

namespace vorn::cli {

namespace {

constexpr size_t kMinNamePadding = 11;
constexpr int kSuggestionDistance = 2;

constexpr char kHelpCmdName[] = "help";
constexpr char kCompletionCmdName[] = "completion";
constexpr char kCompleteCmdName[] = "__complete";
constexpr char kCompleteNoDescCmdName[] = "__completeNoDesc";
constexpr char kNoDescFlag[] = "no-descriptions";

// Directives printed after the candidates of the completion callback; the
// scripts read them as a bit set.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
};

enum class Kind { kProgram, kHelp, kCompletion, kScript, kComplete };
enum class ArgRule { kLegacy, kNone, kAtLeastOne };
enum class ValidArgs { kNone, kNoFiles, kHelpTopics };

struct FlagDef {
  std::string name;
  char shorthand = '\0';
  bool is_bool = false;
  std::string usage;
  std::string default_value;
  std::string* target = nullptr;
};

struct Node {
  const Command* def = nullptr;
  Kind kind = Kind::kProgram;
  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::vector<std::string> aliases;
  bool runnable = false;
  bool hidden = false;
  bool flags_in_use_line = true;
  bool disable_flag_parsing = false;
  ArgRule arg_rule = ArgRule::kLegacy;
  ValidArgs valid_args = ValidArgs::kNone;
  std::string shell;  // completion script subcommands
  std::vector<FlagDef> flags;
  Node* parent = nullptr;
  std::vector<Node*> children;  // registration order
  Node* help_command = nullptr;

  std::string_view Name() const {
    return std::string_view(use).substr(0, use.find(' '));
  }
};

// Parsed flag values of one command; values[i] belongs to node->flags[i] and
// is set when the flag was given.
struct FlagValues {
  std::vector<std::optional<std::string>> values;
  std::vector<std::string> positional;
  std::string error;
  bool Changed(const Node& n, std::string_view name) const {
    for (size_t i = 0; i < n.flags.size(); ++i) {
      if (n.flags[i].name == name) return values[i].has_value();
    }
    return false;
  }
};

// --- quoting and small text helpers -----------------------------------------

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t len = DecodeUtf8(s, i, &r);
    if (len == 0 || r == 0xfeff || r == '`') return false;
    i += len;
    if ((r < ' ' && r != '\t') || r == 0x7f) return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// The form a list of words takes in messages: [a b c].
std::string ListText(const std::vector<std::string>& words) {
  return "[" + Join(words, " ") + "]";
}

std::string TrimRightSpace(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' ||
          s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view s, char c) {
  return s.find(c) != std::string_view::npos;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

// --- the per-run command tree ------------------------------------------------

class Tree {
 public:
  explicit Tree(const Command& root_def) {
    root_ = FromDef(root_def, nullptr);
    AddBuiltins();
  }

  Node* root() { return root_; }

  // The hidden completion callback, added before the command is looked up.
  Node* AddCompleteCommand() {
    Node n;
    n.kind = Kind::kComplete;
    n.use = std::string(kCompleteCmdName) + " [command-line]";
    n.aliases = {kCompleteNoDescCmdName};
    n.short_desc =
        "Request shell completion choices for the specified command-line";
    n.long_desc = std::string(kCompleteCmdName) +
                  " is a special command that is used by the shell "
                  "completion logic\nto request completion choices for the "
                  "specified command-line.";
    n.runnable = true;
    n.hidden = true;
    n.flags_in_use_line = false;
    n.disable_flag_parsing = true;
    n.arg_rule = ArgRule::kAtLeastOne;
    return Add(root_, std::move(n));
  }

  void Remove(Node* parent, Node* child) {
    auto& kids = parent->children;
    kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
    child->parent = nullptr;
  }

 private:
  Node* Add(Node* parent, Node n) {
    nodes_.push_back(std::move(n));
    Node* node = &nodes_.back();
    node->parent = parent;
    if (parent != nullptr) parent->children.push_back(node);
    return node;
  }

  Node* FromDef(const Command& def, Node* parent) {
    Node n;
    n.def = &def;
    n.use = def.use;
    n.short_desc = def.short_desc;
    n.long_desc = def.long_desc;
    n.example = def.example;
    for (std::string_view a : def.aliases) n.aliases.emplace_back(a);
    n.runnable = def.run != nullptr;
    for (const Flag& f : def.flags) {
      n.flags.push_back({std::string(f.name), f.shorthand, f.is_bool,
                         std::string(f.usage), std::string(f.default_value),
                         f.target});
    }
    Node* node = Add(parent, std::move(n));
    for (const Command* child : def.children) FromDef(*child, node);
    return node;
  }

  void AddBuiltins() {
    std::string root_name(root_->Name());
    Node help;
    help.kind = Kind::kHelp;
    help.use = "help [command]";
    help.short_desc = "Help about any command";
    help.long_desc =
        "Help provides help for any command in the application.\n"
        "Simply type " +
        root_name + " help [path to command] for full details.";
    help.runnable = true;
    help.valid_args = ValidArgs::kHelpTopics;
    root_->help_command = Add(root_, std::move(help));

    Node completion;
    completion.kind = Kind::kCompletion;
    completion.use = kCompletionCmdName;
    completion.short_desc =
        "Generate the autocompletion script for the specified shell";
    completion.long_desc =
        "Generate the autocompletion script for " + root_name +
        " for the specified shell.\nSee each sub-command's help for details "
        "on how to use the generated script.\n";
    completion.arg_rule = ArgRule::kNone;
    completion.valid_args = ValidArgs::kNoFiles;
    Node* comp = Add(root_, std::move(completion));

    for (std::string_view shell : {"bash", "fish", "powershell", "zsh"}) {
      Node n;
      n.kind = Kind::kScript;
      n.shell = shell;
      n.use = shell;
      n.short_desc =
          "Generate the autocompletion script for " + std::string(shell);
      n.long_desc = ScriptHelp(shell, root_name);
      n.runnable = true;
      n.flags_in_use_line = shell != "bash";
      n.arg_rule = ArgRule::kNone;
      n.valid_args = ValidArgs::kNoFiles;
      n.flags.push_back({kNoDescFlag, '\0', true,
                         "disable completion descriptions", "false", nullptr});
      Add(comp, std::move(n));
    }
  }

  std::deque<Node> nodes_;
  Node* root_ = nullptr;
};

// --- flags
// ---------------------------------------------------------------------

const FlagDef* LookupFlag(const Node& n, std::string_view name) {
  for (const FlagDef& f : n.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagDef* LookupShorthand(const Node& n, char c) {
  for (const FlagDef& f : n.flags) {
    if (f.shorthand != '\0' && f.shorthand == c) return &f;
  }
  return nullptr;
}

// Every command that runs or shows its help gets a help flag.
void AddHelpFlag(Node* n) {
  if (LookupFlag(*n, "help") != nullptr) return;
  n->flags.push_back(
      {"help", 'h', true, "help for " + std::string(n->Name()), "false"});
}

std::vector<const FlagDef*> SortedFlags(const Node& n) {
  std::vector<const FlagDef*> out;
  for (const FlagDef& f : n.flags) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const FlagDef* a, const FlagDef* b) {
    return a->name < b->name;
  });
  return out;
}

std::string FlagDisplayName(const FlagDef& f) {
  if (f.shorthand != '\0') {
    return std::string("-") + f.shorthand + ", --" + f.name;
  }
  return "--" + f.name;
}

// Stores value for flag i, or returns the error for a value its type rejects.
std::string SetFlag(const Node& n, size_t i, std::string_view value,
                    FlagValues* v) {
  const FlagDef& f = n.flags[i];
  if (f.is_bool) {
    std::optional<bool> b = ParseBool(value);
    if (!b) {
      return "invalid argument " + QuoteString(value) + " for " +
             QuoteString(FlagDisplayName(f)) +
             " flag: strconv.ParseBool: parsing " + QuoteString(value) +
             ": invalid syntax";
    }
    v->values[i] = *b ? "true" : "false";
  } else {
    v->values[i] = std::string(value);
  }
  return "";
}

size_t FlagIndex(const Node& n, const FlagDef* f) {
  return static_cast<size_t>(f - n.flags.data());
}

FlagValues ParseFlags(const Node& n, const std::vector<std::string>& args) {
  FlagValues v;
  v.values.resize(n.flags.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      v.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        v.positional.insert(v.positional.end(), args.begin() + i + 1,
                            args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      if (name[0] == '-' || name[0] == '=') {
        v.error = "bad flag syntax: " + s;
        return v;
      }
      size_t eq = name.find('=');
      std::string_view flag_name = name.substr(0, eq);
      const FlagDef* f = LookupFlag(n, flag_name);
      if (f == nullptr) {
        v.error = "unknown flag: --" + std::string(flag_name);
        return v;
      }
      std::string value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
      } else if (f->is_bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        v.error = "flag needs an argument: " + s;
        return v;
      }
      v.error = SetFlag(n, FlagIndex(n, f), value, &v);
      if (!v.error.empty()) return v;
      continue;
    }
    // One or more one-letter flags in one word.
    std::string_view shorthands = std::string_view(s).substr(1);
    while (!shorthands.empty()) {
      char c = shorthands[0];
      const FlagDef* f = LookupShorthand(n, c);
      if (f == nullptr) {
        v.error = "unknown shorthand flag: " +
                  QuoteRune(static_cast<unsigned char>(c)) + " in -" +
                  std::string(shorthands);
        return v;
      }
      std::string value;
      std::string_view rest = shorthands.substr(1);
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        rest = {};
      } else if (f->is_bool) {
        value = "true";
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        rest = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        v.error = "flag needs an argument: " +
                  QuoteRune(static_cast<unsigned char>(c)) + " in -" +
                  std::string(shorthands);
        return v;
      }
      v.error = SetFlag(n, FlagIndex(n, f), value, &v);
      if (!v.error.empty()) return v;
      shorthands = rest;
    }
  }
  return v;
}

bool HelpRequested(const Node& n, const FlagValues& v) {
  for (size_t i = 0; i < n.flags.size(); ++i) {
    if (n.flags[i].name == "help") return v.values[i] == "true";
  }
  return false;
}

// --- finding the command
// --------------------------------------------------------

bool LongTakesNoValue(const Node& n, std::string_view name) {
  const FlagDef* f = LookupFlag(n, name);
  return f != nullptr && f->is_bool;
}

bool ShortTakesNoValue(const Node& n, std::string_view letters) {
  if (letters.empty()) return false;
  const FlagDef* f = LookupShorthand(n, letters[0]);
  return f != nullptr && f->is_bool;
}

// Whether word s is a flag that takes the following word as its value, as far
// as command n knows its flags.
bool ConsumesNext(const Node& n, std::string_view s) {
  if (Contains(s, '=')) return false;
  if (HasPrefix(s, "--") && !LongTakesNoValue(n, s.substr(2))) return true;
  return s.size() == 2 && s[0] == '-' && !ShortTakesNoValue(n, s.substr(1));
}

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

Node* FindNext(const Node& n, const std::string& word, std::string* called) {
  for (Node* c : n.children) {
    if (c->Name() == word) {
      *called = word;
      return c;
    }
    for (const std::string& a : c->aliases) {
      if (a == word) {
        *called = word;
        return c;
      }
    }
  }
  return nullptr;
}

bool IsAvailable(const Node& n);

bool HasAvailableSubCommands(const Node& n) {
  for (const Node* c : n.children) {
    if (IsAvailable(*c)) return true;
  }
  return false;
}

bool IsAvailable(const Node& n) {
  if (n.hidden) return false;
  if (n.parent != nullptr && n.parent->help_command == &n) return false;
  return n.runnable || HasAvailableSubCommands(n);
}

std::string CommandPath(const Node& n) {
  if (n.parent == nullptr) return std::string(n.Name());
  return CommandPath(*n.parent) + " " + std::string(n.Name());
}

std::string Suggestions(const Node& n, const std::string& typed) {
  std::string lower = ToLowerASCII(typed);
  std::string out;
  for (const Node* c : n.children) {
    if (!IsAvailable(*c)) continue;
    std::string name = ToLowerASCII(c->Name());
    if (EditDistance(lower, name) <= kSuggestionDistance ||
        HasPrefix(name, lower)) {
      out += "\t" + std::string(c->Name()) + "\n";
    }
  }
  if (out.empty()) return out;
  return "\n\nDid you mean this?\n" + out;
}

struct Found {
  Node* cmd = nullptr;
  std::vector<std::string> args;  // everything but the command words
  std::string error;
  std::string called_as;
};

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
    f.args = ArgsMinusFirst(f.args, *f.cmd, words[0]);
    f.cmd = next;
  }
  // Only the root turns a leftover word into an error.
  if (f.cmd->arg_rule == ArgRule::kLegacy && !f.cmd->children.empty() &&
      f.cmd->parent == nullptr) {
    std::vector<std::string> words = StripFlags(f.args, *f.cmd);
    if (!words.empty()) {
      f.error = "unknown command " + QuoteString(words[0]) + " for " +
                QuoteString(CommandPath(*f.cmd)) +
                Suggestions(*f.cmd, words[0]);
    }
  }
  return f;
}

// --- help and usage
// -------------------------------------------------------------

std::vector<Node*> SortedChildren(const Node& n) {
  std::vector<Node*> out = n.children;
  std::stable_sort(out.begin(), out.end(), [](const Node* a, const Node* b) {
    return a->Name() < b->Name();
  });
  return out;
}

std::string UseLine(const Node& n) {
  std::string line =
      n.parent == nullptr ? n.use : CommandPath(*n.parent) + " " + n.use;
  if (n.flags_in_use_line && !n.flags.empty() &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// Splits a back-quoted name out of a flag's usage text: "a `file` name" gives
// the value name "file"; otherwise the type word.
std::pair<std::string, std::string> UnquoteUsage(const FlagDef& f) {
  size_t open = f.usage.find('`');
  if (open != std::string::npos) {
    size_t close = f.usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = f.usage.substr(open + 1, close - open - 1);
      std::string usage =
          f.usage.substr(0, open) + name + f.usage.substr(close + 1);
      return {name, usage};
    }
  }
  return {f.is_bool ? "" : "string", f.usage};
}

std::string FlagUsages(const Node& n) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const FlagDef* f : SortedFlags(n)) {
    std::string left =
        f->shorthand != '\0'
            ? std::string("  -") + f->shorthand + ", --" + f->name
            : "      --" + f->name;
    auto [var, usage] = UnquoteUsage(*f);
    if (!var.empty()) left += " " + var;
    bool zero =
        f->is_bool ? f->default_value == "false" : f->default_value.empty();
    if (!zero) {
      usage += f->is_bool ? " (default " + f->default_value + ")"
                          : " (default " + QuoteString(f->default_value) + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

std::string UsageString(const Node& n) {
  bool has_subs = HasAvailableSubCommands(n);
  std::string out = "Usage:";
  if (n.runnable) out += "\n  " + UseLine(n);
  if (has_subs) out += "\n  " + CommandPath(n) + " [command]";
  if (!n.aliases.empty()) {
    out += "\n\nAliases:\n  " + std::string(n.Name());
    for (const std::string& a : n.aliases) out += ", " + a;
  }
  if (!n.example.empty()) out += "\n\nExamples:\n" + n.example;
  if (has_subs) {
    out += "\n\nAvailable Commands:";
    size_t pad = kMinNamePadding;
    for (const Node* c : n.children) pad = std::max(pad, c->Name().size());
    for (const Node* c : SortedChildren(n)) {
      if (!IsAvailable(*c) && c->Name() != kHelpCmdName) continue;
      std::string name(c->Name());
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " +
             c->short_desc;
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
  std::string top =
      TrimRightSpace(n.long_desc.empty() ? n.short_desc : n.long_desc);
  if (!top.empty()) out = top + "\n\n";
  if (n.runnable || !n.children.empty()) out += UsageString(n);
  return out;
}

// --- completion callback
// ----------------------------------------------------------

std::string DirectiveName(int d) {
  std::vector<std::string> names;
  if (d & kDirectiveError) names.emplace_back("ShellCompDirectiveError");
  if (d & kDirectiveNoSpace) names.emplace_back("ShellCompDirectiveNoSpace");
  if (d & kDirectiveNoFileComp) {
    names.emplace_back("ShellCompDirectiveNoFileComp");
  }
  if (names.empty()) names.emplace_back("ShellCompDirectiveDefault");
  return Join(names, ", ");
}

bool IsFlagArg(std::string_view a) {
  return (a.size() >= 3 && HasPrefix(a, "--")) ||
         (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

const FlagDef* FindFlagForCompletion(const Node& n, std::string_view name) {
  if (name.size() == 1) return LookupShorthand(n, name[0]);
  return LookupFlag(n, name);
}

struct Completions {
  std::vector<std::string> items;  // "name\tdescription"
  int directive = kDirectiveDefault;
  std::string error;
};

void AddSubcommandNames(const Node& n, std::string_view prefix,
                        Completions* c) {
  for (const Node* sub : SortedChildren(n)) {
    if (!IsAvailable(*sub) && sub != n.help_command) continue;
    if (HasPrefix(sub->Name(), prefix)) {
      c->items.push_back(std::string(sub->Name()) + "\t" + sub->short_desc);
    }
  }
}

// Works out the completions of the last word of a command line, the words
// before it as typed: the command they name, then whether the word is a
// flag's value, a flag's name, a subcommand's name or an argument.
class CompletionSearch {
 public:
  CompletionSearch(Node* root, const std::vector<std::string>& args)
      : root_(root), typed_(args.begin(), args.end() - 1), word_(args.back()) {}

  Completions Run() {
    if (!FindCommand()) return c_;
    if (cmd_->disable_flag_parsing) {
      parsed_.values.resize(cmd_->flags.size());
    } else {
      FindValueFlag();
      if (!ParseTypedFlags()) return c_;
    }
    if (value_flag_ == nullptr && IsFlagName()) {
      AddFlagNames();
      if (!cmd_->disable_flag_parsing) return c_;
    } else if (value_flag_ == nullptr) {
      AddFirstSubcommandNames();
    }
    if (value_flag_ != nullptr && flag_completion_) return c_;  // free text
    AddArguments();
    return c_;
  }

 private:
  bool FindCommand() {
    Found f = Find(root_, typed_);
    if (!f.error.empty()) {
      c_.error = "unable to find a command for arguments: " + ListText(typed_);
      return false;
    }
    cmd_ = f.cmd;
    args_ = f.args;
    if (!cmd_->disable_flag_parsing) AddHelpFlag(cmd_);
    return true;
  }

  // Is the word the value of a flag, "--name=<word>" or "--name <word>"?
  // Such a word loses its "--name=", a name before it leaves args_; a flag
  // that does not exist is an error wherever flags still count.
  void FindValueFlag() {
    std::string flag_name;
    bool with_equal = false;
    bool name_before = false;
    std::string original = word_;
    if (!word_.empty() && word_[0] == '-') {
      size_t eq = word_.find('=');
      if (eq != std::string::npos) {
        flag_name = HasPrefix(std::string_view(word_).substr(0, eq), "--")
                        ? word_.substr(2, eq - 2)
                        : word_.substr(eq - 1, 1);
        word_ = word_.substr(eq + 1);
        with_equal = true;
      }
    } else if (!args_.empty() && IsFlagArg(args_.back()) &&
               !Contains(args_.back(), '=')) {
      const std::string& prev = args_.back();
      flag_name =
          HasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      name_before = true;
    }
    if (flag_name.empty()) return;
    value_flag_ = FindFlagForCompletion(*cmd_, flag_name);
    if (value_flag_ == nullptr) {
      word_ = original;
      flag_error_ = "Subcommand '" + std::string(cmd_->Name()) +
                    "' does not support flag '" + flag_name + "'";
    } else if (!with_equal && value_flag_->is_bool) {
      value_flag_ = nullptr;  // a boolean flag takes no separate value
    } else if (name_before) {
      args_.pop_back();
    }
  }

  // Parses the flags among args_, leaving the positional words there; false
  // when the completion ends here.
  bool ParseTypedFlags() {
    std::vector<std::string> with_dash = args_;
    with_dash.push_back("--");
    size_t with_dash_count = ParseFlags(*cmd_, with_dash).positional.size();
    parsed_ = ParseFlags(*cmd_, args_);
    if (!parsed_.error.empty()) {
      c_.error = "Error while parsing flags from args " + ListText(args_) +
                 ": " + parsed_.error;
      return false;
    }
    // A "--" typed earlier ends the flags: no flag completion after it.
    if (with_dash_count > parsed_.positional.size()) flag_completion_ = false;
    if (!flag_error_.empty() && flag_completion_) {
      c_.error = flag_error_;
      return false;
    }
    if (parsed_.Changed(*cmd_, "help")) {
      c_.directive = kDirectiveNoFileComp;
      return false;
    }
    args_ = parsed_.positional;
    return true;
  }

  bool IsFlagName() const {
    return !word_.empty() && word_[0] == '-' && !Contains(word_, '=') &&
           flag_completion_;
  }

  // The flags not given yet whose long or short form starts with the word.
  void AddFlagNames() {
    for (const FlagDef* flag : SortedFlags(*cmd_)) {
      if (parsed_.values[FlagIndex(*cmd_, flag)].has_value()) continue;
      std::string long_name = "--" + flag->name;
      if (HasPrefix(long_name, word_)) {
        c_.items.push_back(long_name + "\t" + flag->usage);
      }
      std::string short_name = std::string("-") + flag->shorthand;
      if (flag->shorthand != '\0' && HasPrefix(short_name, word_)) {
        c_.items.push_back(short_name + "\t" + flag->usage);
      }
    }
    c_.directive = kDirectiveNoFileComp;
    if (c_.items.size() == 1 && c_.items[0].back() == '=') {
      c_.directive = kDirectiveNoSpace;
    }
  }

  // Subcommands are offered only for the first word after the command,
  // before any of its flags.
  void AddFirstSubcommandNames() {
    bool local_flag_given = false;
    for (const auto& value : parsed_.values)
      local_flag_given |= value.has_value();
    if (!args_.empty() || local_flag_given) return;
    for (const Node* sub : SortedChildren(*cmd_)) {
      if (!IsAvailable(*sub) && sub != cmd_->help_command) continue;
      c_.directive = kDirectiveNoFileComp;
    }
    AddSubcommandNames(*cmd_, word_, &c_);
  }

  // What the command itself takes as arguments.
  void AddArguments() {
    switch (cmd_->valid_args) {
      case ValidArgs::kNone:
        break;
      case ValidArgs::kNoFiles:
        c_.directive = kDirectiveNoFileComp;
        break;
      case ValidArgs::kHelpTopics: {
        Found topic = Find(root_, args_);
        c_.directive = kDirectiveNoFileComp;
        if (topic.error.empty()) AddSubcommandNames(*topic.cmd, word_, &c_);
        break;
      }
    }
  }

  Node* root_;
  std::vector<std::string> typed_;       // the words before the one completed
  std::string word_;                     // the word being completed
  Node* cmd_ = nullptr;                  // the command the typed words name
  std::vector<std::string> args_;        // the typed words after the command's
  const FlagDef* value_flag_ = nullptr;  // the flag the word is a value of
  std::string flag_error_;  // the word names a flag the command lacks
  FlagValues parsed_;
  bool flag_completion_ = true;  // no "--" typed before the word
  Completions c_;
};

Completions GetCompletions(Node* root, const std::vector<std::string>& args) {
  return CompletionSearch(root, args).Run();
}

std::string FirstLineTrimmed(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' ||
                          s[b] == '\v' || s[b] == '\f')) {
    ++b;
  }
  return TrimRightSpace(std::string(s.substr(b)));
}

void RunComplete(Node* root, const std::string& called_as,
                 const std::vector<std::string>& args, Outcome* out) {
  Completions c = GetCompletions(root, args);
  if (!c.error.empty()) out->err += "[Debug] [Error] " + c.error + "\n";
  bool no_desc = called_as == kCompleteNoDescCmdName;
  for (const std::string& item : c.items) {
    std::string_view comp = item;
    if (no_desc) comp = comp.substr(0, comp.find('\t'));
    out->out += FirstLineTrimmed(comp) + "\n";
  }
  out->out += ":" + std::to_string(c.directive) + "\n";
  out->err +=
      "Completion ended with directive: " + DirectiveName(c.directive) + "\n";
}

void RunHelp(Node* root, const std::vector<std::string>& args, Outcome* out) {
  Found topic = Find(root, args);
  if (!topic.error.empty()) {
    out->err +=
        "Unknown help topic " + BackquoteList(args) + "\n" + UsageString(*root);
    return;
  }
  AddHelpFlag(topic.cmd);
  out->out += HelpString(*topic.cmd);
}

}  // namespace

std::string BackquoteList(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) {
    quoted.push_back(CanBackquote(w) ? "`" + w + "`" : QuoteString(w));
  }
  return ListText(quoted);
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

Outcome Resolve(const Command& root_def, const std::vector<std::string>& args) {
  Outcome out;
  Tree tree(root_def);
  Node* root = tree.root();

  // The completion callback exists only on runs that call it.
  Node* complete = tree.AddCompleteCommand();
  Found f = Find(root, args);
  if (!f.error.empty() || f.cmd != complete) {
    tree.Remove(root, complete);
    f = Find(root, args);
  }
  if (!f.error.empty()) {
    out.status = 1;
    out.err = "Error: " + f.error + "\nRun '" + CommandPath(*f.cmd) +
              " --help' for usage.\n";
    return out;
  }

  Node* cmd = f.cmd;
  FlagValues v;
  AddHelpFlag(cmd);
  if (cmd->disable_flag_parsing) {
    v.values.resize(cmd->flags.size());
    v.positional = f.args;
  } else {
    v = ParseFlags(*cmd, f.args);
    if (!v.error.empty()) {
      out.status = 1;
      out.err = "Error: " + v.error + "\n" + UsageString(*cmd) + "\n";
      return out;
    }
  }
  if (HelpRequested(*cmd, v) || !cmd->runnable) {
    out.out = HelpString(*cmd);
    return out;
  }

  std::string arg_error;
  if (cmd->arg_rule == ArgRule::kNone && !v.positional.empty()) {
    arg_error = "unknown command " + QuoteString(v.positional[0]) + " for " +
                QuoteString(CommandPath(*cmd));
  } else if (cmd->arg_rule == ArgRule::kAtLeastOne && v.positional.empty()) {
    arg_error = "requires at least 1 arg(s), only received 0";
  }
  if (!arg_error.empty()) {
    out.status = 1;
    out.err = "Error: " + arg_error + "\n" + UsageString(*cmd) + "\n";
    return out;
  }

  switch (cmd->kind) {
    case Kind::kProgram:
      out.action = cmd->def;
      out.args = std::move(v.positional);
      for (size_t i = 0; i < cmd->flags.size(); ++i) {
        const FlagDef& flag = cmd->flags[i];
        if (flag.target == nullptr) continue;
        out.assignments.emplace_back(flag.target,
                                     v.values[i].value_or(flag.default_value));
      }
      break;
    case Kind::kHelp:
      RunHelp(root, v.positional, &out);
      break;
    case Kind::kScript: {
      const FlagDef* no_desc = LookupFlag(*cmd, kNoDescFlag);
      bool descriptions =
          no_desc == nullptr || v.values[FlagIndex(*cmd, no_desc)] != "true";
      out.out = CompletionScript(cmd->shell, root->Name(), descriptions);
      break;
    }
    case Kind::kComplete:
      RunComplete(root, f.called_as, v.positional, &out);
      break;
    case Kind::kCompletion:
      break;
  }
  return out;
}

int Run(const Command& root, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Outcome o = Resolve(root, args);
  // Nowhere is left to report a failed write to either stream.
  (void)WriteAll(STDOUT_FILENO, o.out, "standard output");
  (void)WriteAll(STDERR_FILENO, o.err, "standard error");
  for (auto& [target, value] : o.assignments) *target = std::move(value);
  if (o.action != nullptr) o.action->run(*o.action, o.args);
  return o.status;
}

}  // namespace vorn::cli
