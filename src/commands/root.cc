/*
 * Ties the command records into one constant table under rootCmd and runs it: Execute passes the
 * table and the process arguments to cli::Run and turns a nonzero result into the exit status.
 */
#include "commands/root.h"

#include <stdlib.h>

namespace vorn {

namespace {

constexpr std::string_view kRootAliases[] = {"halvex-vorn-connect", "hvc",
                                             "hxvc", "vornc"};

// The program's commands in registration order; the framework adds `help`
// and `completion` after them.
constexpr const cli::Command* kCommands[] = {
    &configCmd,    &daemonCmd, &installCmd,  &logsCmd,
    &restartCmd,   &startCmd,  &statusCmd,   &stopCmd,
    &uninstallCmd, &updateCmd, &validateCmd, &versionCmd,
};

}  // namespace

constinit const cli::Command rootCmd{
    .use = "vorn-connect",
    .aliases = kRootAliases,
    .short_desc = "Watches directories and uploads files to APIs",
    .long_desc =
        "A lightweight Raspberry Pi tool that automatically uploads "
        "PDF and JSON files to the Halvex API.",
    .children = kCommands,
};

void Execute(int argc, char** argv) {
  int status = cli::Run(rootCmd, argc, argv);
  // With status 0 control goes back to the caller, which then decides how the process ends.
  if (status != 0) exit(status);
}

}  // namespace vorn
