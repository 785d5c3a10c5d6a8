// The command table's texts, streams and exit statuses, resolved in-process.
#include "commands/root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vorn {
namespace {

// The golden texts, kept once in tests/golden: the end-to-end test of the
// real program (tests/e2e/test_cli.py) compares its output with them too.
std::string Golden(const std::string& name) {
  return testing::ReadText(VORN_SOURCE_DIR "/tests/golden/" + name);
}

std::string RootHelp() { return Golden("root_help.txt"); }
std::string RootUsage() {
  std::string help = RootHelp();
  // Skips the description, which ends at the first blank line. The golden text must have one:
  // otherwise find gives npos, npos + 2 wraps to 1, and just one character would be cut.
  return help.substr(help.find("\n\n") + 2);
}
// The root's usage when the root neither runs nor shows its help: it has no
// help flag then.
std::string RootUsageNoFlags() {
  std::string usage = RootUsage();
  // Starts at the blank line before the section and stops short of the last newline, so the
  // remaining text keeps its line breaks after the cut.
  const std::string flags = "\n\nFlags:\n  -h, --help   help for vorn-connect";
  size_t at = usage.find(flags);
  // If the golden text no longer holds this exact section, at is npos and erase throws
  // std::out_of_range.
  return usage.erase(at, flags.size());
}

std::string UpdateHelp() { return Golden("update_help.txt"); }
std::string UpdateUsage() {
  std::string help = UpdateHelp();
  return help.substr(help.find("\n\n") + 2);
}

// Fits a command whose sole flag is the help flag, such as `version`. `update` and the shell
// commands have one more flag and so need texts of their own.
std::string PlainUsage(const std::string& name) {
  return "Usage:\n  vorn-connect " + name +
         " [flags]\n\nFlags:\n  -h, --help   help for " + name + "\n";
}

std::string PlainHelp(const std::string& short_desc, const std::string& name) {
  return short_desc + "\n\n" + PlainUsage(name);
}

// The first lines come from the long text AddBuiltins makes with the root's name. That text ends
// in a newline, yet a single blank line is expected before the usage, so the trailing newline must
// not show as a second one.
constexpr char kCompletionHelp[] =
    "Generate the autocompletion script for vorn-connect for the specified "
    "shell.\n"
    "See each sub-command's help for details on how to use the generated "
    "script.\n"
    "\n"
    "Usage:\n"
    "  vorn-connect completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"vorn-connect completion [command] --help\" for more information "
    "about a command.\n";

// No `[flags]` follows `bash`, since AddBuiltins clears flags_in_use_line for it. Descriptions
// start three columns after the longest name: 17 characters of --no-descriptions plus 3 make 20,
// hence 14 spaces after the 6 characters of --help.
constexpr char kBashUsage[] =
    "Usage:\n"
    "  vorn-connect completion bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n";

constexpr char kHelpHelp[] =
    "Help provides help for any command in the application.\n"
    "Simply type vorn-connect help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  vorn-connect help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// word is given as the message shows it, already escaped. suggestions holds whole lines, a tab, a
// name and a newline, so a blank line separates them from the closing hint; without any, the hint
// follows the error line directly.
std::string Unknown(const std::string& word, const std::string& suggestions) {
  std::string s =
      "Error: unknown command \"" + word + "\" for \"vorn-connect\"";
  if (!suggestions.empty()) s += "\n\nDid you mean this?\n" + suggestions;
  return s + "\nRun 'vorn-connect --help' for usage.\n";
}

// usage already ends in a newline, so the expected output closes with a blank line.
std::string FlagError(const std::string& msg, const std::string& usage) {
  return "Error: " + msg + "\n" + usage + "\n";
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Brackets keep word boundaries visible in a failure message: a single empty word shows as
// vorn-connect [].
std::string Show(const std::vector<std::string>& args) {
  std::string s = "vorn-connect";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// For command lines that Resolve settles by itself. The null action matters as much as the texts:
// after help, an error or a completion, no program action may be left to run.
void Check(const Case& c) {
  cli::Outcome o = cli::Resolve(rootCmd, c.args);
  EXPECT_EQ(o.out, c.out) << Show(c.args);
  EXPECT_EQ(o.err, c.err) << Show(c.args);
  EXPECT_EQ(o.status, c.status) << Show(c.args);
  EXPECT_EQ(o.action, nullptr) << Show(c.args);
}

// Every row expects status 0, even the unknown topics; those differ by writing their message and
// the usage to err while out stays empty.
TEST(CommandTable, HelpTexts) {
  // `help` follows the words as far as they name commands: `help status extra` shows `status`,
  // while `help a b` finds nothing and lists both words. The root's alias hvc is not a topic. The
  // word a`b contains the quote character itself, so CanBackquote refuses it and it appears in
  // double quotes.
  const Case cases[] = {
      {{}, RootHelp(), "", 0},
      {{"--help"}, RootHelp(), "", 0},
      {{"-h"}, RootHelp(), "", 0},
      {{"help"}, RootHelp(), "", 0},
      {{"-h", "status"}, RootHelp(), "", 0},  // status is -h's value
      {{"--help=true"}, RootHelp(), "", 0},
      {{"--help=false"}, RootHelp(), "", 0},  // the root has no action
      {{"-"}, RootHelp(), "", 0},             // a lone dash is positional
      {{""}, RootHelp(), "", 0},
      {{"--", "status"}, RootHelp(), "", 0},
      {{"update", "--help"}, UpdateHelp(), "", 0},
      {{"update", "-h"}, UpdateHelp(), "", 0},
      {{"help", "update"}, UpdateHelp(), "", 0},
      {{"update", "--version", "v1", "-h"}, UpdateHelp(), "", 0},
      {{"help", "help"}, kHelpHelp, "", 0},
      {{"help", "--help"}, kHelpHelp, "", 0},
      {{"completion"}, kCompletionHelp, "", 0},
      {{"completion", "nothing"}, kCompletionHelp, "", 0},
      {{"completion", "-h"}, kCompletionHelp, "", 0},
      {{"help", "completion"}, kCompletionHelp, "", 0},
      {{"status", "--help"}, Golden("status_help.txt"), "", 0},
      {{"status", "-h", "more", "words"}, Golden("status_help.txt"), "", 0},
      {{"help", "status", "extra"}, Golden("status_help.txt"), "", 0},
      {{"help", "nothing"},
       "",
       "Unknown help topic [`nothing`]\n" + RootUsageNoFlags(),
       0},
      {{"help", "a", "b"},
       "",
       "Unknown help topic [`a` `b`]\n" + RootUsageNoFlags(),
       0},
      {{"help", "__complete"},
       "",
       "Unknown help topic [`__complete`]\n" + RootUsageNoFlags(),
       0},
      {{"help", "hvc"},
       "",
       "Unknown help topic [`hvc`]\n" + RootUsageNoFlags(),
       0},
      {{"help", "a`b"},
       "",
       "Unknown help topic [\"a`b\"]\n" + RootUsageNoFlags(),
       0},
  };
  for (const Case& c : cases) Check(c);
}

TEST(CommandTable, EveryCommandHelp) {
  // The descriptions are repeated here, not read from the records, so a changed short_desc fails
  // the test. `update` is absent because its extra flag does not fit PlainHelp; HelpTexts covers
  // it.
  const std::pair<const char*, const char*> commands[] = {
      {"config", "Create or update the local configuration"},
      {"daemon", "Run the file watcher in foreground mode"},
      {"install", "Install and start the systemd service"},
      {"logs", "Show recent service logs and follow output"},
      {"restart", "Restart the vorn-connect service"},
      {"start", "Start the vorn-connect service"},
      {"status", "Show the status of the vorn-connect service"},
      {"stop", "Stop the vorn-connect service"},
      {"uninstall", "Remove the service from systemd"},
      {"validate", "Validate configuration and directory accessibility"},
      {"version", "Show the installed version"},
  };
  for (const auto& [name, desc] : commands) {
    Check({{name, "--help"}, PlainHelp(desc, name), "", 0});
    Check({{"help", name}, PlainHelp(desc, name), "", 0});
    Check({{name, "--bogus"},
           "",
           FlagError("unknown flag: --bogus", PlainUsage(name)),
           1});
  }
  for (const char* shell : {"bash", "fish", "powershell", "zsh"}) {
    cli::Outcome o = cli::Resolve(rootCmd, {"completion", shell, "--help"});
    EXPECT_EQ(o.status, 0) << shell;
    // rfind with start 0 can match at position 0 alone, which makes this a starts-with test.
    EXPECT_EQ(o.out.rfind("Generate the autocompletion script for ", 0), 0u)
        << o.out;
    // The newline belongs to the searched text: without it the `bash` case would also pass if
    // `[flags]` were printed.
    std::string use_line = std::string("  vorn-connect completion ") + shell +
                           (std::string(shell) == "bash" ? "\n" : " [flags]\n");
    EXPECT_NE(o.out.find("Usage:\n" + use_line), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("      --no-descriptions   disable completion "
                         "descriptions\n"),
              std::string::npos)
        << o.out;
  }
}

// Suggestions are expected in registration order, not sorted: c gives config before completion,
// because AddBuiltins adds `completion` after the program's commands.
TEST(CommandTable, UnknownCommands) {
  // The rows mark the bounds of a suggestion, with case ignored. A typed prefix is enough, as
  // compl for completion. Otherwise the distance counts: stat turns into stop with two changed
  // letters and stop is offered, while complete needs three edits to become completion and gets
  // nothing. Root aliases and the program's own name are not commands. A tab or an invalid byte
  // must come out escaped, so 0xff shows as the four characters \xff.
  const Case cases[] = {
      {{"foo"}, "", Golden("unknown_foo.txt"), 1},
      {{"stat"}, "", Golden("unknown_stat.txt"), 1},
      {{"c"}, "", Unknown("c", "\tconfig\n\tcompletion\n"), 1},
      {{"STATUS"}, "", Unknown("STATUS", "\tstatus\n"), 1},
      {{"Stat"}, "", Unknown("Stat", "\tstart\n\tstatus\n\tstop\n"), 1},
      {{"hepl"}, "", Unknown("hepl", ""), 1},  // help is never suggested
      {{"hvc"}, "", Unknown("hvc", ""), 1},
      {{"hxvc"}, "", Unknown("hxvc", ""), 1},
      {{"vornc"}, "", Unknown("vornc", ""), 1},
      {{"halvex-vorn-connect"}, "", Unknown("halvex-vorn-connect", ""), 1},
      {{"vorn-connect"}, "", Unknown("vorn-connect", ""), 1},
      {{"__comp"}, "", Unknown("__comp", ""), 1},  // hidden: never suggested
      {{"updte"}, "", Unknown("updte", "\tupdate\n"), 1},
      {{"v"}, "", Unknown("v", "\tvalidate\n\tversion\n"), 1},
      {{"versions"}, "", Unknown("versions", "\tversion\n"), 1},
      {{"compl"}, "", Unknown("compl", "\tcompletion\n"), 1},
      {{"complete"}, "", Unknown("complete", ""), 1},
      {{"-x", "y", "foo"}, "", Unknown("foo", ""), 1},  // y is -x's value
      {{"--version", "v1", "foo"}, "", Unknown("foo", ""), 1},
      {{"foo", "status"}, "", Unknown("foo", ""), 1},
      {{"a\tb"}, "", Unknown("a\\tb", ""), 1},
      {{"\xff"}, "", Unknown("\\xff", ""), 1},
  };
  for (const Case& c : cases) Check(c);
}

// The usage after the error tells whose flags were parsed: `help update --version` ends with the
// usage of `help`, because the words after it are its arguments.
TEST(CommandTable, FlagErrors) {
  const std::string version_usage = PlainUsage("version");
  const std::string root_usage = RootUsage();
  // Short letters are read left to right. In -hx the h is accepted and the message quotes the
  // rest, -x; in -xh the first letter fails and the whole -xh is quoted. Long names are
  // case-sensitive, so --Version is unknown to `update`. `completion bash x` fails on its
  // argument, not on a flag: ArgRule::kNone accepts none, and the message carries the full command
  // path.
  const Case cases[] = {
      {{"version", "--bogus"}, "", Golden("version_bogus.txt"), 1},
      {{"version", "--bogus=1"},
       "",
       FlagError("unknown flag: --bogus", version_usage),
       1},
      {{"version", "-x"},
       "",
       FlagError("unknown shorthand flag: 'x' in -x", version_usage),
       1},
      {{"version", "-hx"},
       "",
       FlagError("unknown shorthand flag: 'x' in -x", version_usage),
       1},
      {{"version", "-xh"},
       "",
       FlagError("unknown shorthand flag: 'x' in -xh", version_usage),
       1},
      {{"version", "---x"},
       "",
       FlagError("bad flag syntax: ---x", version_usage),
       1},
      {{"version", "--=x"},
       "",
       FlagError("bad flag syntax: --=x", version_usage),
       1},
      {{"version", "--help=maybe"},
       "",
       FlagError("invalid argument \"maybe\" for \"-h, --help\" flag: "
                 "strconv.ParseBool: parsing \"maybe\": invalid syntax",
                 version_usage),
       1},
      {{"version", "-h=maybe"},
       "",
       FlagError("invalid argument \"maybe\" for \"-h, --help\" flag: "
                 "strconv.ParseBool: parsing \"maybe\": invalid syntax",
                 version_usage),
       1},
      // An invalid flag beats help.
      {{"version", "--help", "--bogus"}, "", Golden("version_bogus.txt"), 1},
      {{"--help=maybe"},
       "",
       FlagError("invalid argument \"maybe\" for \"-h, --help\" flag: "
                 "strconv.ParseBool: parsing \"maybe\": invalid syntax",
                 root_usage),
       1},
      {{"--bogus"}, "", FlagError("unknown flag: --bogus", root_usage), 1},
      {{"-x"},
       "",
       FlagError("unknown shorthand flag: 'x' in -x", root_usage),
       1},
      {{"update", "--version"},
       "",
       FlagError("flag needs an argument: --version", UpdateUsage()),
       1},
      {{"update", "--Version=1"},
       "",
       FlagError("unknown flag: --Version", UpdateUsage()),
       1},
      {{"update", "-v"},
       "",
       FlagError("unknown shorthand flag: 'v' in -v", UpdateUsage()),
       1},
      {{"completion", "bash", "x"},
       "",
       FlagError("unknown command \"x\" for \"vorn-connect completion bash\"",
                 kBashUsage),
       1},
      {{"completion", "bash", "--no-descriptions=maybe"},
       "",
       FlagError("invalid argument \"maybe\" for \"--no-descriptions\" flag: "
                 "strconv.ParseBool: parsing \"maybe\": invalid syntax",
                 kBashUsage),
       1},
      {{"help", "update", "--version"},  // flags of help itself
       "",
       FlagError("unknown flag: --version",
                 "Usage:\n  vorn-connect help [command] [flags]\n\nFlags:\n"
                 "  -h, --help   help for help\n"),
       1},
      {{"help", "-x"},
       "",
       FlagError("unknown shorthand flag: 'x' in -x",
                 "Usage:\n  vorn-connect help [command] [flags]\n\nFlags:\n"
                 "  -h, --help   help for help\n"),
       1},
  };
  for (const Case& c : cases) Check(c);
}

// "-" serves as the marker for no assignment because an empty string is a real expected value:
// `update --version=` stores one.
struct ActionCase {
  std::vector<std::string> args;
  const cli::Command* action;
  std::vector<std::string> positional;
  std::string version;  // updateVersion stored before the action; "-" none
};

// Resolve returns the chosen command as a pointer and the test stops there, so rows such as
// `uninstall` are compared without running the action.
TEST(CommandTable, ActionsAndArguments) {
  // `update` without the flag still expects an assignment, the default latest, and a bare v1.2.3
  // stays a positional argument. --version takes the next word whatever it looks like, so --help
  // becomes its value. Given twice, the last one wins: a then b leaves one assignment, b. The flag
  // may also stand before the command's name.
  const ActionCase cases[] = {
      {{"status"}, &statusCmd, {}, "-"},
      {{"status", "a", "b"}, &statusCmd, {"a", "b"}, "-"},
      {{"status", "--", "-h"}, &statusCmd, {"-h"}, "-"},
      {{"status", "-"}, &statusCmd, {"-"}, "-"},
      {{"status", "__complete"}, &statusCmd, {"__complete"}, "-"},
      {{"version"}, &versionCmd, {}, "-"},
      {{"version", "--help=false"}, &versionCmd, {}, "-"},
      {{"config"}, &configCmd, {}, "-"},
      {{"daemon"}, &daemonCmd, {}, "-"},
      {{"install"}, &installCmd, {}, "-"},
      {{"logs"}, &logsCmd, {}, "-"},
      {{"restart"}, &restartCmd, {}, "-"},
      {{"start"}, &startCmd, {}, "-"},
      {{"stop"}, &stopCmd, {}, "-"},
      {{"uninstall"}, &uninstallCmd, {}, "-"},
      {{"validate", "x"}, &validateCmd, {"x"}, "-"},
      {{"update"}, &updateCmd, {}, "latest"},
      {{"update", "v1.2.3"}, &updateCmd, {"v1.2.3"}, "latest"},
      {{"update", "--version=v1.2.3"}, &updateCmd, {}, "v1.2.3"},
      {{"update", "--version", "v1.2.3"}, &updateCmd, {}, "v1.2.3"},
      {{"update", "--version="}, &updateCmd, {}, ""},
      {{"update", "--version", "--help"}, &updateCmd, {}, "--help"},
      {{"update", "--version", "a", "--version", "b"}, &updateCmd, {}, "b"},
      {{"--version", "x", "update"}, &updateCmd, {}, "x"},
  };
  for (const ActionCase& c : cases) {
    cli::Outcome o = cli::Resolve(rootCmd, c.args);
    EXPECT_EQ(o.status, 0) << Show(c.args);
    EXPECT_EQ(o.out, "") << Show(c.args);
    EXPECT_EQ(o.err, "") << Show(c.args);
    EXPECT_EQ(o.action, c.action) << Show(c.args);
    EXPECT_EQ(o.args, c.positional) << Show(c.args);
    if (c.version == "-") {
      EXPECT_TRUE(o.assignments.empty()) << Show(c.args);
    } else {
      // ASSERT, since the next lines index element 0. It leaves the whole test when it fails, so
      // later rows are then not tried.
      ASSERT_EQ(o.assignments.size(), 1u) << Show(c.args);
      EXPECT_EQ(o.assignments[0].first, &updateVersion);
      EXPECT_EQ(o.assignments[0].second, c.version) << Show(c.args);
    }
  }
}

constexpr char kEnded[] = "Completion ended with directive: ";

TEST(CommandTable, CompletionCallback) {
  // Sorted by name, unlike the suggestions for a mistyped command. `help` is among the choices
  // although IsAvailable is false for it; the hidden callback is not.
  const std::string all =
      "completion\tGenerate the autocompletion script for the specified "
      "shell\n"
      "config\tCreate or update the local configuration\n"
      "daemon\tRun the file watcher in foreground mode\n"
      "help\tHelp about any command\n"
      "install\tInstall and start the systemd service\n"
      "logs\tShow recent service logs and follow output\n"
      "restart\tRestart the vorn-connect service\n"
      "start\tStart the vorn-connect service\n"
      "status\tShow the status of the vorn-connect service\n"
      "stop\tStop the vorn-connect service\n"
      "uninstall\tRemove the service from systemd\n"
      "update\tDownload the latest binary and restart the service\n"
      "validate\tValidate configuration and directory accessibility\n"
      "version\tShow the installed version\n";
  // A completion reports its directive twice, as a number on the last line of out and in words on
  // err. In these rows :4 pairs with this text and :0 with the default one.
  const std::string nofile =
      std::string(kEnded) + "ShellCompDirectiveNoFileComp\n";
  const std::string dflt = std::string(kEnded) + "ShellCompDirectiveDefault\n";
  // The last word is the one being completed and may be empty. After `status` an empty word gives
  // :0, but after `completion bash` it gives :4, as AddBuiltins sets ValidArgs::kNoFiles there. A
  // flag already given, like --version with v1, is not offered again. An unknown command or flag
  // keeps status 0 and is reported on err, so out still ends in a directive. A bare `__complete`
  // breaks ArgRule::kAtLeastOne and is the one row with status 1.
  const Case cases[] = {
      {{"__complete", ""}, all + ":4\n", nofile, 0},
      {{"__complete", "up"},
       "update\tDownload the latest binary and restart the service\n:4\n",
       nofile,
       0},
      {{"__completeNoDesc", "st"}, "start\nstatus\nstop\n:4\n", nofile, 0},
      {{"__complete", "update", "--"},
       "--help\thelp for update\n--version\tVersion to download (e.g. "
       "v1.2.3), defaults to latest\n:4\n",
       nofile,
       0},
      {{"__completeNoDesc", "update", "-"},
       "--help\n-h\n--version\n:4\n",
       nofile,
       0},
      {{"__completeNoDesc", "update", "--version", "v1", "--"},
       "--help\n:4\n",
       nofile,
       0},
      {{"__complete", "update", "--version", ""}, ":0\n", dflt, 0},
      {{"__complete", "update", "--version="}, ":0\n", dflt, 0},
      {{"__complete", "update", "-h", ""}, ":4\n", nofile, 0},
      {{"__complete", "status", ""}, ":0\n", dflt, 0},
      {{"__completeNoDesc", "completion", ""},
       "bash\nfish\npowershell\nzsh\n:4\n",
       nofile,
       0},
      {{"__completeNoDesc", "completion", "bash", ""}, ":4\n", nofile, 0},
      {{"__completeNoDesc", "help", "ver"}, "version\n:4\n", nofile, 0},
      {{"__completeNoDesc", "help", "completion", "f"},
       "fish\n:4\n",
       nofile,
       0},
      {{"__completeNoDesc", "he"}, "help\n:4\n", nofile, 0},
      {{"__completeNoDesc", "x"}, ":4\n", nofile, 0},
      {{"__completeNoDesc", "-"}, "--help\n-h\n:4\n", nofile, 0},
      {{"__complete", "foo", ""},
       ":0\n",
       "[Debug] [Error] unable to find a command for arguments: [foo]\n" + dflt,
       0},
      {{"__complete", "update", "--bogus", ""},
       ":0\n",
       "[Debug] [Error] Error while parsing flags from args [--bogus]: "
       "unknown flag: --bogus\n" +
           dflt,
       0},
      {{"__complete", "update", "--bogus=v"},
       ":0\n",
       "[Debug] [Error] Subcommand 'update' does not support flag 'bogus'\n" +
           dflt,
       0},
      // After "--" a word is an argument, whatever it looks like.
      {{"__complete", "update", "--", "--bogus="}, ":0\n", dflt, 0},
      {{"__complete"},
       "",
       "Error: requires at least 1 arg(s), only received 0\n"
       "Usage:\n  vorn-connect __complete [command-line]\n\n"
       "Aliases:\n  __complete, __completeNoDesc\n\n"
       "Flags:\n  -h, --help   help for __complete\n\n",
       1},
  };
  for (const Case& c : cases) Check(c);
}

TEST(CommandTable, CompletionScripts) {
  for (const char* shell : {"bash", "fish", "powershell", "zsh"}) {
    cli::Outcome with = cli::Resolve(rootCmd, {"completion", shell});
    cli::Outcome without =
        cli::Resolve(rootCmd, {"completion", shell, "--no-descriptions"});
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.err, "");
    EXPECT_NE(with.out.find("vorn-connect"), std::string::npos) << shell;
    // The space after the name keeps __completeNoDesc from satisfying this search.
    EXPECT_NE(with.out.find("__complete "), std::string::npos) << shell;
    // The two callback names must not mix: calling this one would lose the descriptions.
    EXPECT_EQ(with.out.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(without.out.find("__completeNoDesc"), std::string::npos) << shell;
    // The typed words are passed as arguments, never evaluated.
    EXPECT_EQ(with.out.find("eval"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace vorn
