// Texts of the generated `completion` subcommands: their long help and the
// shell scripts they print. Pure functions, any thread.
#ifndef VORN_COMMANDS_CLI_SCRIPTS_H_
#define VORN_COMMANDS_CLI_SCRIPTS_H_

#include <string>
#include <string_view>

namespace vorn::cli {

// The long description of the subcommand for shell ("bash", "fish",
// "powershell" or "zsh"), telling how to load the script of program.
std::string ScriptHelp(std::string_view shell, std::string_view program);

// The completion script for shell. The script calls the program back with
// its hidden `__complete` command, or `__completeNoDesc` when descriptions
// is false.
std::string CompletionScript(std::string_view shell, std::string_view program,
                             bool descriptions);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_SCRIPTS_H_
