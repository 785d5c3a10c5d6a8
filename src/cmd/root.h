// The command table: rootCmd and the program's commands, one per file in this
// directory, each with its action. The command objects are constant data (no
// work at start-up); Execute runs one command per process. Command-line
// thread only.
#ifndef VORN_CMD_ROOT_H_
#define VORN_CMD_ROOT_H_

#include <string>

#include "platform/cli.h"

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

// Runs the command named by the process arguments. Ends the process with
// status 1 on a usage error; otherwise returns after the action (which may
// end the process itself).
void Execute(int argc, char** argv);

}  // namespace vorn

#endif  // VORN_CMD_ROOT_H_
