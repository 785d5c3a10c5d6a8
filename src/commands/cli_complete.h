// The hidden `__complete` callback that the shell completion scripts call:
// the candidates for the last word of a command line (subcommands, flags,
// help topics), one a line with its description after a tab, then
// ":<directive>", and its debugging lines on standard error. Pure functions
// over a run's Tree, command-line thread.
#ifndef VORN_COMMANDS_CLI_COMPLETE_H_
#define VORN_COMMANDS_CLI_COMPLETE_H_

#include <string>
#include <vector>

#include "commands/cli.h"
#include "commands/cli_tree.h"

namespace vorn::cli {

// Adds to out what the callback prints for the words args (the last one is
// the word being completed); called_as is `__complete` or, to leave out the
// descriptions, `__completeNoDesc`.
void RunComplete(Node* root, const std::string& called_as,
                 const std::vector<std::string>& args, Outcome* out);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_COMPLETE_H_
