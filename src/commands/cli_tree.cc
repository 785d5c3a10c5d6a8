/*
 * Builds the tree in two steps: FromDef walks the program's static records from the root down,
 * then AddBuiltins attaches `help` and `completion` behind the program's commands, so child order
 * is registration order. Nodes live in nodes_ and are linked by raw pointers, which a deque keeps
 * valid as it grows at its end. The free functions work on single nodes or walk the links; among
 * them AddHelpFlag is the one that changes a node.
 */
#include "commands/cli_tree.h"

#include <algorithm>

#include "commands/cli_scripts.h"

namespace vorn::cli {

namespace {

constexpr std::string_view kCompleteAliases[] = {kCompleteNoDescCmdName};

constexpr Flag kNoDescriptionsFlag{.name = kNoDescFlag,
                                   .is_bool = true,
                                   .usage = "disable completion descriptions",
                                   .default_value = "false"};

}  // namespace

Tree::Tree(const Command& root_def) {
  root_ = FromDef(root_def, nullptr);
  AddBuiltins();
}

Node* Tree::AddCompleteCommand() {
  Node* n = AddBuiltin(
      root_, Kind::kComplete, "__complete [command-line]",
      "Request shell completion choices for the specified command-line",
      std::string(kCompleteCmdName) +
          " is a special command that is used by the shell "
          "completion logic\nto request completion choices for the "
          "specified command-line.");
  n->builtin.aliases = kCompleteAliases;
  n->runnable = true;
  n->hidden = true;
  n->flags_in_use_line = false;
  // Flags among the words belong to the command line being completed, so they have to reach the
  // callback unparsed.
  n->disable_flag_parsing = true;
  n->arg_rule = ArgRule::kAtLeastOne;
  return n;
}

void Tree::Remove(Node* parent, Node* child) {
  auto& kids = parent->children;
  kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
  // The node itself stays in nodes_, so pointers to it remain valid, but CommandPath now starts at
  // its own name.
  child->parent = nullptr;
}

Node* Tree::Add(Node* parent) {
  Node* node = &nodes_.emplace_back();
  node->parent = parent;
  if (parent != nullptr) parent->children.push_back(node);
  return node;
}

Node* Tree::AddBuiltin(Node* parent, Kind kind, std::string_view use,
                       std::string short_desc, std::string long_desc) {
  Node* n = Add(parent);
  n->kind = kind;
  // The texts are stored in the node before the record refers to them; they are built at run time
  // and need an owner that lives as long as the record.
  n->builtin_short = std::move(short_desc);
  n->builtin_long = std::move(long_desc);
  n->builtin.use = use;
  n->builtin.short_desc = n->builtin_short;
  n->builtin.long_desc = n->builtin_long;
  n->command = &n->builtin;
  return n;
}

Node* Tree::FromDef(const Command& def, Node* parent) {
  Node* n = Add(parent);
  n->command = &def;
  n->runnable = def.run != nullptr;
  // A copy, so AddHelpFlag can append without touching the program's constant record.
  n->flags.assign(def.flags.begin(), def.flags.end());
  for (const Command* child : def.children) FromDef(*child, n);
  return n;
}

void Tree::AddBuiltins() {
  std::string root_name(root_->Name());
  Node* help =
      AddBuiltin(root_, Kind::kHelp, "help [command]", "Help about any command",
                 "Help provides help for any command in the application.\n"
                 "Simply type " +
                     root_name + " help [path to command] for full details.");
  help->runnable = true;
  help->valid_args = ValidArgs::kHelpTopics;
  root_->help_command = help;

  Node* comp = AddBuiltin(
      root_, Kind::kCompletion, kCompletionCmdName,
      "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + root_name +
          " for the specified shell.\nSee each sub-command's help for details "
          "on how to use the generated script.\n");
  comp->arg_rule = ArgRule::kNone;
  comp->valid_args = ValidArgs::kNoFiles;

  for (std::string_view shell : {"bash", "fish", "powershell", "zsh"}) {
    Node* n = AddBuiltin(
        comp, Kind::kScript, shell,
        "Generate the autocompletion script for " + std::string(shell),
        ScriptHelp(shell, root_name));
    // The view refers to a string literal, so it outlives the loop.
    n->shell = shell;
    n->runnable = true;
    n->flags_in_use_line = shell != "bash";
    n->arg_rule = ArgRule::kNone;
    n->valid_args = ValidArgs::kNoFiles;
    n->flags.push_back(kNoDescriptionsFlag);
  }
}

bool HasAvailableSubCommands(const Node& n) {
  for (const Node* c : n.children) {
    if (IsAvailable(*c)) return true;
  }
  return false;
}

bool IsAvailable(const Node& n) {
  if (n.hidden) return false;
  if (n.parent != nullptr && n.parent->help_command == &n) return false;
  // This and HasAvailableSubCommands call each other down the tree. `completion` is not runnable
  // itself and shows because its shell commands are.
  return n.runnable || HasAvailableSubCommands(n);
}

std::string CommandPath(const Node& n) {
  if (n.parent == nullptr) return std::string(n.Name());
  return CommandPath(*n.parent) + " " + std::string(n.Name());
}

std::vector<Node*> SortedChildren(const Node& n) {
  std::vector<Node*> out = n.children;
  std::stable_sort(out.begin(), out.end(), [](const Node* a, const Node* b) {
    return a->Name() < b->Name();
  });
  return out;
}

const Flag* LookupFlag(const Node& n, std::string_view name) {
  for (const Flag& f : n.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* LookupShorthand(const Node& n, char c) {
  for (const Flag& f : n.flags) {
    // '\0' marks a flag without a short name, so looking up that character finds nothing.
    if (f.shorthand != '\0' && f.shorthand == c) return &f;
  }
  return nullptr;
}

size_t FlagIndex(const Node& n, const Flag* f) {
  // f must point into n.flags, as the lookup results do; nullptr or another node's flag gives no
  // valid index.
  return static_cast<size_t>(f - n.flags.data());
}

void AddHelpFlag(Node* n) {
  // A `help` flag that is already there is kept, so a second call adds nothing.
  if (LookupFlag(*n, "help") != nullptr) return;
  n->help_usage = "help for " + std::string(n->Name());
  // Growing the vector may move its elements: flag pointers taken before this call must be looked
  // up again.
  n->flags.push_back({.name = "help",
                      .shorthand = 'h',
                      .is_bool = true,
                      .usage = n->help_usage,
                      .default_value = "false"});
}

std::vector<const Flag*> SortedFlags(const Node& n) {
  std::vector<const Flag*> out;
  for (const Flag& f : n.flags) out.push_back(&f);
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

}  // namespace vorn::cli
