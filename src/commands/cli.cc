/*
 * Turns a command line into an Outcome and then carries it out. Resolve builds a private tree,
 * finds the command, parses its flags, answers help requests and checks the argument rule; a
 * lookup, flag or argument error returns early with status 1 and no action. Run prints the texts
 * before it stores the flag values and calls the action.
 */
#include "commands/cli.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/cli_complete.h"
#include "commands/cli_find.h"
#include "commands/cli_flags.h"
#include "commands/cli_help.h"
#include "commands/cli_scripts.h"
#include "commands/cli_text.h"
#include "commands/cli_tree.h"

namespace vorn::cli {

namespace {

// An unknown topic puts the root's usage on standard error but leaves the status at 0. Words left
// over after a matched subcommand are ignored.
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

Outcome Resolve(const Command& root_def, const std::vector<std::string>& args) {
  Outcome out;
  Tree tree(root_def);
  Node* root = tree.root();

  // The completion callback exists only on runs that call it.
  Node* complete = tree.AddCompleteCommand();
  Found f = Find(root, args);
  if (!f.error.empty() || f.cmd != complete) {
    tree.Remove(root, complete);
    // Searches again so that the result, including any suggestions, comes from the tree without
    // the callback.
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
    // One empty slot per flag, so that the lookups by flag index below stay in range although
    // nothing was parsed.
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
  // Comes before the argument rule, so a request for help succeeds even with wrong arguments.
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
      out.action = cmd->command;
      out.args = std::move(v.positional);
      for (size_t i = 0; i < cmd->flags.size(); ++i) {
        const Flag& flag = cmd->flags[i];
        if (flag.target == nullptr) continue;
        // A flag that was not given stores its default, so the target is overwritten on each run
        // of the command.
        out.assignments.emplace_back(
            flag.target, v.values[i].value_or(std::string(flag.default_value)));
      }
      break;
    case Kind::kHelp:
      RunHelp(root, v.positional, &out);
      break;
    case Kind::kScript: {
      const Flag* no_desc = LookupFlag(*cmd, kNoDescFlag);
      // A flag that was not given holds no value, which differs from "true", so descriptions stay
      // on by default.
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
  // With argc 0 there is no program path to skip, and starting at argv + 1 would pass the end of
  // the range.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Outcome o = Resolve(root, args);
  // Nowhere is left to report a failed write to either stream.
  (void)WriteAll(STDOUT_FILENO, o.out, "standard output");
  (void)WriteAll(STDERR_FILENO, o.err, "standard error");
  for (auto& [target, value] : o.assignments) *target = std::move(value);
  // The status is still 0 whenever an action is set, so an action that fails has to end the
  // process itself.
  if (o.action != nullptr) o.action->run(*o.action, o.args);
  return o.status;
}

}  // namespace vorn::cli
