// The command table: rootCmd and the program's commands, one per file in this
// directory, each with its action. The command objects are constant data (no
// work at start-up); Execute runs one command per process. Command-line
// thread only.
//
// A command's record names its action through ActionOf, so each unit holds
// its record alone (and the action itself where it is written out there).
#ifndef VORN_COMMANDS_ROOT_H_
#define VORN_COMMANDS_ROOT_H_

#include <stdlib.h>

#include <string>
#include <type_traits>
#include <vector>

#include "commands/cli.h"

namespace vorn {

extern const cli::Command rootCmd;
extern const cli::Command configCmd;
extern const cli::Command daemonCmd;
extern const cli::Command installCmd;
extern const cli::Command logsCmd;
extern const cli::Command restartCmd;
extern const cli::Command startCmd;
extern const cli::Command statusCmd;
extern const cli::Command stopCmd;
extern const cli::Command uninstallCmd;
extern const cli::Command updateCmd;
extern const cli::Command validateCmd;
extern const cli::Command versionCmd;

// Value of the `--version` flag of `update`, stored before its action runs.
extern std::string updateVersion;

// The table's action for action, a function or capture-less lambda that
// takes nothing: the positional arguments are ignored, and an action that
// returns false ends the process with status 1.
template <auto action>
void ActionOf(const cli::Command&, const std::vector<std::string>&) {
  if constexpr (std::is_same_v<decltype(action()), bool>) {
    if (!action()) exit(1);
  } else {
    action();
  }
}

// Runs the command named by the process arguments. Ends the process with
// status 1 on a usage error; otherwise returns after the action (which may
// end the process itself).
void Execute(int argc, char** argv);

}  // namespace vorn

#endif  // VORN_COMMANDS_ROOT_H_
