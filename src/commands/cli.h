// A small command-line framework: a static tree of commands drives command
// selection, flag parsing, the generated help and usage texts, "did you mean"
// suggestions, the generated `help` and `completion` commands and the hidden
// `__complete` callback that the shell completion scripts call.
//
// Commands are plain constant-initialised records (no work at start-up). Each
// run builds a small private tree from them (cli_tree), so Resolve is
// re-entrant and has no effect outside its result: tests and the fuzzer call
// it in-process. Only Run writes to the standard streams and calls actions.
// Command-line thread only.
//
// The units: cli_tree (the run's tree and its built-in commands), cli_find
// (which command the words name), cli_flags (flag parsing), cli_help (help
// and usage texts), cli_complete (the completion callback), cli_scripts (the
// completion scripts), cli_text (joining and quoting words); this unit
// decides what a run does.
#ifndef VORN_COMMANDS_CLI_H_
#define VORN_COMMANDS_CLI_H_

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::cli {

// A flag of one command. String flags store their value in *target.
struct Flag {
  std::string_view name = {};  // long form, without dashes
  char shorthand = '\0';       // one-letter form, or '\0'
  bool is_bool = false;
  std::string_view usage = {};
  std::string_view default_value = {};  // "false" for boolean flags
  std::string* target = nullptr;  // string flags only; set before the action
};

struct Command;
// The action of a command: the command and its positional arguments.
using Action = void (*)(const Command& cmd,
                        const std::vector<std::string>& args);

struct Command {
  std::string_view use =
      {};  // name, optionally followed by an argument pattern
  std::span<const std::string_view> aliases = {};
  std::string_view short_desc = {};
  std::string_view long_desc = {};
  std::string_view example = {};
  Action run = nullptr;
  std::span<const Flag> flags = {};
  std::span<const Command* const> children = {};  // in registration order
};

// What one run of the program must do.
struct Outcome {
  int status = 0;   // exit status when no action ends the process
  std::string out;  // written to standard output before the action
  std::string err;  // written to standard error before the action
  // The program command whose action runs next, or nullptr.
  const Command* action = nullptr;
  std::vector<std::string> args;  // its positional arguments
  // String flag values to store before the action runs.
  std::vector<std::pair<std::string*, std::string>> assignments;
};

// Selects the command for args (the process arguments after the program's
// own path), parses its flags and produces help, errors or completion output.
// Never runs a program action and never ends the process.
Outcome Resolve(const Command& root, const std::vector<std::string>& args);

// Resolve, then write the texts, store the flag values and run the action.
// Returns the exit status the process should end with.
int Run(const Command& root, int argc, char** argv);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_H_
