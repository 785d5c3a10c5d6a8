// Finding the command a run's words name: the command words are walked down
// the tree past the flags and their values, and a leftover word at the root
// is an unknown command with "did you mean" suggestions. Pure functions over
// a run's Tree, command-line thread.
#ifndef VORN_COMMANDS_CLI_FIND_H_
#define VORN_COMMANDS_CLI_FIND_H_

#include <string>
#include <string_view>
#include <vector>

#include "commands/cli_tree.h"

namespace vorn::cli {

struct Found {
  Node* cmd = nullptr;
  std::vector<std::string> args;  // everything but the command words
  std::string error;
  std::string called_as;  // the name or alias the last command word used
};

// The command args name, starting at root.
Found Find(Node* root, const std::vector<std::string>& args);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_FIND_H_
