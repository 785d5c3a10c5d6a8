// The command tree of one run: a Node for each command of the program's
// static table, plus the built-in `help`, `completion` (with one script
// command per shell) and, on runs that call it, the hidden `__complete`
// callback. Each node holds its command's record (the program's own, or one
// the tree makes for a built-in), the rules the framework adds and the links
// of the tree.
//
// A Tree owns its nodes; a node's address stays fixed for the tree's life,
// so nodes point at each other and at their own strings. Made and used by one
// call of Resolve on the command-line thread.
#ifndef VORN_COMMANDS_CLI_TREE_H_
#define VORN_COMMANDS_CLI_TREE_H_

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli.h"

namespace vorn::cli {

inline constexpr char kHelpCmdName[] = "help";
inline constexpr char kCompletionCmdName[] = "completion";
inline constexpr char kCompleteCmdName[] = "__complete";
inline constexpr char kCompleteNoDescCmdName[] = "__completeNoDesc";
inline constexpr char kNoDescFlag[] = "no-descriptions";

// What running a command does: the program's action or a built-in's.
enum class Kind { kProgram, kHelp, kCompletion, kScript, kComplete };
// What a command accepts as positional arguments: anything (only the root
// turns a leftover word into an unknown command), none, or at least one.
enum class ArgRule { kLegacy, kNone, kAtLeastOne };
// What completion offers as a command's arguments.
enum class ValidArgs { kNone, kNoFiles, kHelpTopics };

struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The command's record: the program's own, or for a built-in, `builtin`.
  const Command* command = nullptr;
  Command builtin = {};
  std::string builtin_short;  // a built-in's texts, which name the program;
  std::string builtin_long;   // builtin's short_desc and long_desc view them

  Kind kind = Kind::kProgram;
  bool runnable = false;
  bool hidden = false;
  bool flags_in_use_line = true;
  bool disable_flag_parsing = false;
  ArgRule arg_rule = ArgRule::kLegacy;
  ValidArgs valid_args = ValidArgs::kNone;
  std::string_view shell;  // a completion script command's shell
  // The record's flags, then the help flag once AddHelpFlag adds it.
  std::vector<Flag> flags;
  std::string help_usage;  // the help flag's usage text
  Node* parent = nullptr;
  std::vector<Node*> children;  // registration order
  Node* help_command = nullptr;

  std::string_view Name() const {
    std::string_view use = command->use;
    return use.substr(0, use.find(' '));
  }
};

class Tree {
 public:
  explicit Tree(const Command& root_def);

  Node* root() { return root_; }

  // The hidden completion callback, added before the command is looked up.
  Node* AddCompleteCommand();

  void Remove(Node* parent, Node* child);

 private:
  Node* Add(Node* parent);
  Node* AddBuiltin(Node* parent, Kind kind, std::string_view use,
                   std::string short_desc, std::string long_desc);
  Node* FromDef(const Command& def, Node* parent);
  void AddBuiltins();

  std::deque<Node> nodes_;
  Node* root_ = nullptr;
};

// Whether n shows in lists of commands: not hidden, not its parent's help
// command, and runnable or with such a subcommand.
bool IsAvailable(const Node& n);
bool HasAvailableSubCommands(const Node& n);

// The command's words from the root: "vorn-connect completion bash".
std::string CommandPath(const Node& n);

// The children sorted by name (registration order among equal names).
std::vector<Node*> SortedChildren(const Node& n);

// The flag of n with the long name, or the one-letter name c; nullptr when
// there is none.
const Flag* LookupFlag(const Node& n, std::string_view name);
const Flag* LookupShorthand(const Node& n, char c);
size_t FlagIndex(const Node& n, const Flag* f);

// Every command that runs or shows its help gets a help flag.
void AddHelpFlag(Node* n);

// n's flags sorted by name.
std::vector<const Flag*> SortedFlags(const Node& n);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_TREE_H_
