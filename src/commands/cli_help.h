// Help rendering of the command-line framework: a command's help (its
// description, then its usage) and its usage text (use line, aliases,
// examples, subcommands and the flags' table). Pure functions over a run's
// Tree, command-line thread.
#ifndef VORN_COMMANDS_CLI_HELP_H_
#define VORN_COMMANDS_CLI_HELP_H_

#include <string>

#include "commands/cli_tree.h"

namespace vorn::cli {

// What `--help` and `help <command>` print for n.
std::string HelpString(const Node& n);

// The usage part of n's help, which also follows a usage error.
std::string UsageString(const Node& n);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_HELP_H_
