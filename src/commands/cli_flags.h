// Flag parsing of the command-line framework: the values a command's flags
// get from its words, in the forms --name=value, --name value, -n value,
// -nvalue and grouped one-letter booleans (-ab), and the errors of words that
// name no flag or give a value its type rejects. Pure functions over a run's
// Tree, command-line thread.
#ifndef VORN_COMMANDS_CLI_FLAGS_H_
#define VORN_COMMANDS_CLI_FLAGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli_tree.h"

namespace vorn::cli {

// Parsed flag values of one command; values[i] belongs to node->flags[i] and
// is set when the flag was given.
struct FlagValues {
  std::vector<std::optional<std::string>> values;
  std::vector<std::string> positional;
  std::string error;

  bool Changed(const Node& n, std::string_view name) const;
};

// The flags and positional words of args, for command n; stops at the first
// error.
FlagValues ParseFlags(const Node& n, const std::vector<std::string>& args);

// Whether v asks for n's help (-h, --help).
bool HelpRequested(const Node& n, const FlagValues& v);

// Whether word s is a flag that takes the following word as its value, as far
// as command n knows its flags.
bool ConsumesNext(const Node& n, std::string_view s);

}  // namespace vorn::cli

#endif  // VORN_COMMANDS_CLI_FLAGS_H_
