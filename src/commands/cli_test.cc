// The command framework on its own, over a small made-up command tree.
#include "commands/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/cli_find.h"
#include "commands/cli_text.h"

namespace vorn::cli {
namespace {

// Words stay raw in back quotes where they can. The last list has a back quote, a newline and a
// byte that is not valid UTF-8, and all three come out escaped in double quotes.
TEST(CliQuote, BackquoteList) {
  EXPECT_EQ(BackquoteList({}), "[]");
  EXPECT_EQ(BackquoteList({"nothing"}), "[`nothing`]");
  EXPECT_EQ(BackquoteList({"a", "b c"}), "[`a` `b c`]");
  EXPECT_EQ(BackquoteList({"a\tb"}), "[`a\tb`]");  // tab may stay
  EXPECT_EQ(BackquoteList({"a`b", "x\ny", "\xff"}),
            "[\"a`b\" \"x\\ny\" \"\\xff\"]");
}

// A made-up program: `tool` with `get` (flags of every kind) and a command
// with a name longer than the minimum column.
std::string got_output;
std::string got_format;
// Having a run function makes a command runnable. The tests only compare the chosen command's
// address and do not call this.
void Noop(const Command&, const std::vector<std::string>&) {}

// The flags mix boolean and text, with and without a shorthand, and empty and non-empty defaults.
// Only output and format have a target, which is why CliParse expects two assignments.
constexpr Flag kGetFlags[] = {
    {.name = "verbose",
     .shorthand = 'v',
     .is_bool = true,
     .usage = "say more",
     .default_value = "false"},
    {.name = "output",
     .shorthand = 'o',
     .usage = "write to `file`",
     .target = &got_output},
    {.name = "format",
     .usage = "output format",
     .default_value = "json",
     .target = &got_format},
    {.name = "all",
     .shorthand = 'a',
     .is_bool = true,
     .usage = "everything",
     .default_value = "true"},
};
// The blank lines ending long_desc check that help trims them, and the use text lacks [flags] so
// that the usage line has to add it.
constexpr Command kGet{.use = "get [name]",
                       .short_desc = "Get a thing",
                       .long_desc = "Gets a thing.\n  \n",
                       .run = Noop,
                       .flags = kGetFlags};
constexpr Command kLong{
    .use = "synchronise-everything", .short_desc = "Sync all", .run = Noop};
// Without any description, this checks the padded but empty column in the list and the missing tab
// in completion.
constexpr Command kQuiet{.use = "quiet", .run = Noop};
constexpr const Command* kToolChildren[] = {&kGet, &kLong, &kQuiet};
// The root has no run function, so its usage shows only the "tool [command]" line.
constexpr Command kTool{
    .use = "tool", .short_desc = "A tool", .children = kToolChildren};

// Rows are sorted by long name, not in the order of kGetFlags, and the help row comes from the
// framework. CliParse.Errors expects the same text after each message.
constexpr char kGetUsage[] =
    "Usage:\n"
    "  tool get [name] [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all             everything (default true)\n"
    "      --format string   output format (default \"json\")\n"
    "  -h, --help            help for get\n"
    "  -o, --output file     write to file\n"
    "  -v, --verbose         say more\n";

// The 22 letters of synchronise-everything set the column, so get is followed by 19 spaces of
// padding and one separator. The completion and help rows are not in kToolChildren; the framework
// adds them.
TEST(CliLayout, HelpAndColumns) {
  Outcome o = Resolve(kTool, {});
  EXPECT_EQ(o.out,
            "A tool\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion             Generate the autocompletion script for "
            "the specified shell\n"
            "  get                    Get a thing\n"
            "  help                   Help about any command\n"
            "  quiet                  \n"
            "  synchronise-everything Sync all\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a "
            "command.\n");
  o = Resolve(kTool, {"get", "-h"});
  EXPECT_EQ(o.out, std::string("Gets a thing.\n\n") + kGetUsage);
  // With no description at all, help starts directly at the usage.
  o = Resolve(kTool, {"help", "quiet"});
  EXPECT_EQ(o.out,
            "Usage:\n  tool quiet [flags]\n\nFlags:\n"
            "  -h, --help   help for quiet\n");
}

// Values are read from o.assignments, which pairs a flag's target with its text, defaults
// included. Boolean flags have no target here, so their cases only show that a spelling is
// accepted and takes no extra word. In "-o x get y" the root does not know -o, yet x must be
// skipped as its value for get to be found.
TEST(CliParse, ShortAndLongForms) {
  const struct {
    std::vector<std::string> args;
    std::string output;
    std::string format;
    std::vector<std::string> positional;
  } cases[] = {
      {{"get"}, "", "json", {}},
      {{"get", "-ofile"}, "file", "json", {}},
      {{"get", "-o=file"}, "file", "json", {}},
      {{"get", "-o", "file"}, "file", "json", {}},
      {{"get", "-o", "-v"}, "-v", "json", {}},  // the next word is the value
      {{"get", "-vofile"}, "file", "json", {}},
      {{"get", "-va", "-o", "x", "name"}, "x", "json", {"name"}},
      {{"get", "--output=a=b"}, "a=b", "json", {}},
      {{"get", "--format", "yaml", "n1", "n2"}, "", "yaml", {"n1", "n2"}},
      {{"get", "n1", "--format=", "n2"}, "", "", {"n1", "n2"}},
      {{"get", "--", "--format=x", "-o"}, "", "json", {"--format=x", "-o"}},
      {{"get", "-", ""}, "", "json", {"-", ""}},
      {{"-o", "x", "get", "y"}, "x", "json", {"y"}},
      {{"--verbose=1", "get"}, "", "json", {}},
      {{"get", "--verbose=false", "-v=1", "--all=F"}, "", "json", {}},
  };
  for (const auto& c : cases) {
    Outcome o = Resolve(kTool, c.args);
    // The words are joined into a label, so a failure tells which case it belongs to.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    ASSERT_EQ(o.action, &kGet) << shown << o.err;
    EXPECT_EQ(o.args, c.positional) << shown;
    // This has to be an ASSERT, because the checks below index both entries. They come in the
    // order of kGetFlags.
    ASSERT_EQ(o.assignments.size(), 2u) << shown;
    EXPECT_EQ(o.assignments[0].first, &got_output);
    EXPECT_EQ(o.assignments[0].second, c.output) << shown;
    EXPECT_EQ(o.assignments[1].first, &got_format);
    EXPECT_EQ(o.assignments[1].second, c.format) << shown;
  }
}

// A shorthand message quotes the word from the failing letter on: -vo is reported as "in -o",
// since v was already taken off.
TEST(CliParse, Errors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"get", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"get", "-vo"}, "flag needs an argument: 'o' in -o"},
      {{"get", "--output"}, "flag needs an argument: --output"},
      {{"get", "-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"get", "-=x"}, "unknown shorthand flag: '=' in -=x"},
      {{"get", "-v="}, "unknown shorthand flag: '=' in -="},
      {{"get", "--all=yes"},
       "invalid argument \"yes\" for \"-a, --all\" flag: strconv.ParseBool: "
       "parsing \"yes\": invalid syntax"},
      {{"get", "--verbose="},
       "invalid argument \"\" for \"-v, --verbose\" flag: strconv.ParseBool: "
       "parsing \"\": invalid syntax"},
      // Texts are quoted as error texts are everywhere: a byte of a word as
      // the code point of that value, a value with what cannot be printed
      // escaped.
      {{"get", "-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"get", "--all=\xcd\xb8\xff\t"},
       "invalid argument \"\\u0378\\xff\\t\" for \"-a, --all\" flag: "
       "strconv.ParseBool: parsing \"\\u0378\\xff\\t\": invalid syntax"},
      {{"get", "---"}, "bad flag syntax: ---"},
      {{"get", "--nope", "x"}, "unknown flag: --nope"},
  };
  for (const auto& [args, msg] : cases) {
    Outcome o = Resolve(kTool, args);
    EXPECT_EQ(o.status, 1) << msg;
    EXPECT_EQ(o.out, "") << msg;
    // The error, the usage and one empty line go to err while out stays empty, and the null action
    // means that no command would run.
    EXPECT_EQ(o.err, "Error: " + msg + "\n" + kGetUsage + "\n") << msg;
    EXPECT_EQ(o.action, nullptr) << msg;
  }
}

// The last word is the one being completed and the words before it are parsed. After -v, the
// prefix --v finds nothing because verbose is already given. After -o or -vo the empty word is a
// value, so no flags are offered and the directive is 0.
TEST(CliComplete, FlagsAndValues) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"__completeNoDesc", "get", "-"},
       "--all\n-a\n--format\n--help\n-h\n--output\n-o\n--verbose\n-v\n:4\n"},
      {{"__completeNoDesc", "get", "-v", "--o"}, "--output\n:4\n"},
      {{"__completeNoDesc", "get", "-v", "--v"}, ":4\n"},  // given already
      {{"__completeNoDesc", "get", "-o", ""}, ":0\n"},     // a value
      {{"__completeNoDesc", "get", "-vo", ""}, ":0\n"},
      {{"__completeNoDesc", "get", "-v", ""}, ":0\n"},  // boolean: no value
      {{"__completeNoDesc", "get", "--", "-"}, ":0\n"},
      {{"__complete", "s"}, "synchronise-everything\tSync all\n:4\n"},
      {{"__complete", "q"}, "quiet\n:4\n"},  // no description, no tab
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Resolve(kTool, args);
    EXPECT_EQ(o.out, want) << args.back();
    EXPECT_EQ(o.status, 0);
  }
  // A word that fails to parse still ends in a directive line on out, so a script can go on with
  // the shell's default; the reason goes to err. The list shows [-z] without the empty word being
  // completed.
  Outcome o = Resolve(kTool, {"__complete", "get", "-z", ""});
  EXPECT_EQ(o.out, ":0\n");
  EXPECT_EQ(o.err,
            "[Debug] [Error] Error while parsing flags from args [-z]: unknown "
            "shorthand flag: 'z' in -z\nCompletion ended with directive: "
            "ShellCompDirectiveDefault\n");
}

}  // namespace
}  // namespace vorn::cli
