#include "commands/cli_complete.h"

#include <string_view>

#include "commands/cli_find.h"
#include "commands/cli_flags.h"
#include "commands/cli_text.h"

namespace vorn::cli {

namespace {

// Directives printed after the candidates of the completion callback; the
// scripts read them as a bit set.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
};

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

const Flag* FindFlagForCompletion(const Node& n, std::string_view name) {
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
      c->items.push_back(std::string(sub->Name()) + "\t" +
                         std::string(sub->command->short_desc));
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
    for (const Flag* flag : SortedFlags(*cmd_)) {
      if (parsed_.values[FlagIndex(*cmd_, flag)].has_value()) continue;
      std::string long_name = "--" + std::string(flag->name);
      if (HasPrefix(long_name, word_)) {
        c_.items.push_back(long_name + "\t" + std::string(flag->usage));
      }
      std::string short_name = std::string("-") + flag->shorthand;
      if (flag->shorthand != '\0' && HasPrefix(short_name, word_)) {
        c_.items.push_back(short_name + "\t" + std::string(flag->usage));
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
  std::vector<std::string> typed_;    // the words before the one completed
  std::string word_;                  // the word being completed
  Node* cmd_ = nullptr;               // the command the typed words name
  std::vector<std::string> args_;     // the typed words after the command's
  const Flag* value_flag_ = nullptr;  // the flag the word is a value of
  std::string flag_error_;            // the word names a flag the command lacks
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

}  // namespace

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

}  // namespace vorn::cli
