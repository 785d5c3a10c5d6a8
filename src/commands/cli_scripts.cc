/*
 * Builds shell completion scripts and the help that tells how to load them, by filling
 * placeholders in fixed texts. CompletionScript picks a template by shell name and puts in the
 * function name, the program name and the callback command; ScriptHelp needs only the program
 * name. Once loaded, a script runs the program with the words typed so far and reads the last
 * output line as the directive before it uses the lines above as candidates. The bash script
 * presets the directive to 1, so output without that line counts as an error and offers nothing.
 */
#include "commands/cli_scripts.h"

namespace vorn::cli {

namespace {

// Placeholders in the templates below: @PROG@ is the program's name, @FN@ the
// same made safe for shell function names, @REQ@ the callback command.
//
// Every script passes the typed words to the program as separate arguments;
// none of them evaluates the command line or the program's output as code.

constexpr char kBashScript[] =
    R"SCRIPT(# bash completion for @PROG@                    -*- shell-script -*-
#
# The candidates come from the program itself: the script runs
# "@PROG@ @REQ@ <words...>", which prints one candidate per line (a tab
# separates its description) and then ":<directive>", a bit set of
# 1 (error), 2 (no space after the word) and 4 (no file names).

__@FN@_request() {
    local prog=${words[0]} out line re=$'(^|\n):([0-9]+)$'
    [[ $prog == "~/"* ]] && prog=$HOME/${prog:2}
    out=$("$prog" @REQ@ "${words[@]:1:cword}" 2>/dev/null)
    directive=1
    [[ $out =~ $re ]] || return 0
    directive=${BASH_REMATCH[2]}
    out=${out%:*}
    while IFS='' read -r line; do
        [[ -n $line ]] && candidates+=("$line")
    done <<< "$out"
}

# Pads the names and appends the descriptions when there is room for them.
__@FN@_describe() {
    local longest=$1 tab=$'\t' i name desc width
    for i in "${!COMPREPLY[@]}"; do
        [[ ${COMPREPLY[i]} == *"$tab"* ]] || continue
        name=${COMPREPLY[i]%%"$tab"*}
        desc=${COMPREPLY[i]#*"$tab"}
        width=$(( ${COLUMNS:-0} - longest - 4 ))
        if (( width > 8 )); then
            printf -v name '%-*s' "$longest" "$name"
        else
            width=$(( ${COLUMNS:-0} - ${#name} - 4 ))
        fi
        if (( width > 0 )); then
            (( ${#desc} > width )) && desc="${desc:0:width-3}..."
            name+="  ($desc)"
        fi
        COMPREPLY[i]=$name
    done
}

__@FN@_complete() {
    local cur prev words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur prev words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    COMPREPLY=()
    local directive candidates=()
    __@FN@_request
    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 4 )) && compopt +o default 2>/dev/null
    local word=$cur
    # After "--flag=" bash completes only the part behind the "=".
    [[ $word == -*=* ]] && word=${word#*=}
    local tab=$'\t' c name longest=0 i
    for c in "${candidates[@]}"; do
        name=${c%%"$tab"*}
        [[ $name == "$word"* ]] || continue
        COMPREPLY+=("$c")
        (( ${#name} > longest )) && longest=${#name}
    done
    if (( ${#COMPREPLY[@]} == 1 )) || [[ ${COMP_TYPE-} == 37 || ${COMP_TYPE-} == 42 ]]; then
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]%%"$tab"*}
        done
    else
        __@FN@_describe "$longest"
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -o default -F __@FN@_complete @PROG@
)SCRIPT";

// The typed words are unquoted with (Q), and a leading ~/ is expanded by hand because the shell
// does not expand it inside a variable. The quoted (@) form keeps an empty last word as an
// argument, so the program can tell that a new word has begun. _describe splits name from
// description at the first bare colon, so colons in names are escaped: a:b with the description
// Desc becomes a\:b:Desc. File names are offered only when there are no candidates and bit 4 is
// clear.
constexpr char kZshScript[] = R"SCRIPT(#compdef @PROG@
compdef _@FN@ @PROG@

# zsh completion for @PROG@. The candidates come from the program itself:
# "@PROG@ @REQ@ <words...>" prints one candidate per line (a tab separates
# its description) and then ":<directive>", a bit set of 1 (error), 2 (no
# space after the word) and 4 (no file names).

_@FN@() {
    local prog out directive line name desc
    local -a lines comps
    prog=${(Q)words[1]}
    [[ $prog == \~/* ]] && prog=$HOME/${prog#\~/}
    out=$("$prog" @REQ@ "${(@Q)words[2,CURRENT]}" 2>/dev/null)
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    if [[ ${lines[-1]} != :* || -z $directive || -n ${directive//[0-9]/} ]]; then
        return 1
    fi
    (( directive & 1 )) && return 1
    for line in "${(@)lines[1,-2]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            comps+=("$name:$desc")
        else
            comps+=("$name")
        fi
    done
    if (( ${#comps} )); then
        if (( directive & 2 )); then
            _describe -t completions 'completions' comps -S ''
        else
            _describe -t completions 'completions' comps
        fi
        return
    fi
    (( directive & 4 )) && return 1
    _files
}

# When autoloaded from a file named _@PROG@, complete right away.
if [[ ${funcstack[1]} == _@PROG@ ]]; then
    _@FN@ "$@"
fi
)SCRIPT";

// The prepare function is the condition of the completion rule and also its data source: it leaves
// the candidates in a global that the -a argument reads. Returning 0 applies the rule, whose -f
// shuts out file names; returning 1 lets fish complete files. The global is emptied first, so a
// failed request cannot offer the previous results. Without candidates, directive 1 or 4 returns 0
// and offers nothing, while 0 returns 1. The quotes around $current keep an empty word as an
// argument, and the -e line drops earlier rules for the program.
constexpr char kFishScript[] =
    R"SCRIPT(# fish completion for @PROG@. The candidates come from the program itself:
# "@PROG@ @REQ@ <words...>" prints one candidate per line (a tab separates
# its description) and then ":<directive>", a bit set of 1 (error), 2 (no
# space after the word) and 4 (no file names).

function __@FN@_prepare
    set -g __@FN@_results
    set -l words (commandline -opc)
    set -l prog $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l out ($prog @REQ@ $words "$current" 2>/dev/null)
    set -l last "$out[-1]"
    string match -qr '^:[0-9]+$' -- "$last"; or return 1
    set -l directive (string sub -s 2 -- "$last")
    set -e out[-1]
    # An error offers nothing, not even file names.
    test (math "$directive % 2") -eq 1; and return 0
    set -g __@FN@_results $out
    test (count $out) -gt 0; and return 0
    test (math "floor($directive / 4) % 2") -eq 1; and return 0
    # Nothing to offer: let fish complete file names.
    return 1
end

complete -c @PROG@ -e
complete -c @PROG@ -n __@FN@_prepare -f -a '$__@FN@_results'
)SCRIPT";

// The @( ) wrappers keep one-line output an array, so $Out[-1] is the last line and not the last
// character. The Count tests guard the slices, because a PowerShell range can run downwards: with
// one element, 0..-1 would pick the directive line as a candidate. An empty current word has no
// element in the command's syntax tree and is added by hand. CompletionResult refuses an empty
// tooltip, so the name stands in for a missing description. Returning an empty string for bit 4
// keeps PowerShell from falling back to file names.
constexpr char kPowershellScript[] =
    R"SCRIPT(# powershell completion for @PROG@. The candidates come from the program
# itself: "@PROG@ @REQ@ <words...>" prints one candidate per line (a tab
# separates its description) and then ":<directive>", a bit set of 1 (error),
# 2 (no space after the word) and 4 (no file names).

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $Words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $Program = $Words[0]
    $Arguments = @()
    if ($Words.Count -gt 1) { $Arguments = @($Words[1..($Words.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # Before PowerShell 7.3 an empty argument only survives in quotes.
        if ($PSVersionTable.PSVersion -lt [version]'7.3.0') {
            $Arguments += '""'
        } else {
            $Arguments += ''
        }
    }
    $Out = @(& $Program @REQ@ @Arguments 2>$null)
    if ($Out.Count -eq 0) { return }
    if (-not ($Out[-1] -match '^:(\d+)$')) { return }
    $Directive = [int]$Matches[1]
    if ($Directive -band 1) { return }
    $Candidates = @()
    if ($Out.Count -gt 1) { $Candidates = $Out[0..($Out.Count - 2)] }
    $Results = @(foreach ($Line in $Candidates) {
        $Name, $Description = $Line -split "`t", 2
        if (-not $Description) { $Description = $Name }
        if ($Name.StartsWith($WordToComplete)) {
            [System.Management.Automation.CompletionResult]::new(
                $Name, $Name, 'ParameterValue', $Description)
        }
    })
    if ($Results.Count -eq 0 -and ($Directive -band 4)) { return '' }
    $Results
}
)SCRIPT";

// The parameter from must not be empty, since an empty text is found at every position and the
// loop would not end.
std::string ReplaceAll(std::string s, std::string_view from,
                       std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from is not
  // expanded again.
  for (size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Makes a name usable in the function names of the templates: my-tool becomes my_tool. A leading
// digit may stay, because the templates put an underscore in front. The result has the same length
// as program, and a character of several UTF-8 bytes becomes as many underscores.
std::string FunctionName(std::string_view program) {
  std::string out(program);
  for (char& c : out) {
    // Plain range tests do not depend on the locale and accept negative char values, which the
    // <cctype> functions do not.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '_';
    if (!word) c = '_';
  }
  return out;
}

}  // namespace

// A shell other than bash, zsh and fish gets the PowerShell text, so the caller has to make sure
// the name is one of the four.
std::string ScriptHelp(std::string_view shell, std::string_view program) {
  std::string text;
  if (shell == "bash") {
    text =
        "Generate the autocompletion script for the bash shell.\n\n"
        "This script depends on the 'bash-completion' package.\n"
        "If it is not installed already, you can install it via your OS's "
        "package manager.\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <(@PROG@ completion bash)\n\n"
        "To load completions for every new session, execute once:\n\n"
        "#### Linux:\n\n"
        "\t@PROG@ completion bash > /etc/bash_completion.d/@PROG@\n\n"
        "#### macOS:\n\n"
        "\t@PROG@ completion bash > "
        "$(brew --prefix)/etc/bash_completion.d/@PROG@\n\n"
        "You will need to start a new shell for this setup to take effect.\n";
  } else if (shell == "zsh") {
    // Expressions such as ${fpath[1]} and $(brew --prefix) are meant for the reader's shell and
    // reach the output unchanged; only @PROG@ is filled in.
    text =
        "Generate the autocompletion script for the zsh shell.\n\n"
        "If shell completion is not already enabled in your environment you "
        "will need\nto enable it.  You can execute the following once:\n\n"
        "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <(@PROG@ completion zsh)\n\n"
        "To load completions for every new session, execute once:\n\n"
        "#### Linux:\n\n"
        "\t@PROG@ completion zsh > \"${fpath[1]}/_@PROG@\"\n\n"
        "#### macOS:\n\n"
        "\t@PROG@ completion zsh > "
        "$(brew --prefix)/share/zsh/site-functions/_@PROG@\n\n"
        "You will need to start a new shell for this setup to take effect.\n";
  } else if (shell == "fish") {
    text =
        "Generate the autocompletion script for the fish shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\t@PROG@ completion fish | source\n\n"
        "To load completions for every new session, execute once:\n\n"
        "\t@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish\n\n"
        "You will need to start a new shell for this setup to take effect.\n";
  } else {
    text =
        "Generate the autocompletion script for powershell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\t@PROG@ completion powershell | Out-String | Invoke-Expression\n\n"
        "To load completions for every new session, add the output of the "
        "above command\nto your powershell profile.\n";
  }
  // One pass serves all four texts. For the program tool, "@PROG@ completion fish | source"
  // becomes "tool completion fish | source".
  return ReplaceAll(std::move(text), "@PROG@", program);
}

// Leaving out descriptions changes only the callback command. The scripts already cope with lines
// that have no tab, so one template per shell is enough.
std::string CompletionScript(std::string_view shell, std::string_view program,
                             bool descriptions) {
  // The last branch also catches unknown shell names, in step with ScriptHelp.
  const char* tmpl = shell == "bash"   ? kBashScript
                     : shell == "zsh"  ? kZshScript
                     : shell == "fish" ? kFishScript
                                       : kPowershellScript;
  // Later passes scan what earlier ones inserted. The function name can go in first because
  // FunctionName leaves no @ in it that could form another placeholder.
  std::string s = ReplaceAll(tmpl, "@FN@", FunctionName(program));
  s = ReplaceAll(std::move(s), "@PROG@", program);
  return ReplaceAll(std::move(s), "@REQ@",
                    descriptions ? "__complete" : "__completeNoDesc");
}

}  // namespace vorn::cli
