// The `config` dialogue: the prompts, and the command that asks, checks and
// saves the settings. Command-line thread only.
#ifndef VORN_CONFIG_CONFIG_H_
#define VORN_CONFIG_CONFIG_H_

#include <string>

#include "base/error.h"
#include "config/config_file.h"
#include "config/line_reader.h"

namespace vorn {

// Action of the `config` command: asks for the five settings on standard
// input (the stored values as defaults), normalises, validates and saves
// them and creates the directories. state_dir, ca_file, client_cert and
// client_key are not asked for; stored ones are kept as they are. A file that
// holds something the record cannot carry (a member it does not know, a value
// of the wrong type, text that does not decode) is refused before any prompt,
// so that saving never drops it. Reports by printed lines; returns false after
// a failure line, so that the command can end with status 1.
bool RunConfig();

// Asks the five prompts in order; each field starts as in current and takes
// its prompt's result (the members without a prompt, state_dir and the TLS
// files, stay as in current).
Config PromptConfigFields(const Config& current);

// EnsureDir on pdf_dir (when not empty), json_dir, quarantine_dir and state_dir
// (each when not empty); failures are ignored.
void CreateConfigDirs(const Config& cfg);

// The process-wide reader on standard input (4096-byte buffer), made when
// the program starts. Every prompt reads through it, so answers typed ahead
// or piped in are taken one line per prompt and none is lost between
// prompts. Command-line thread only. (config_prompt.cc)
extern LineReader stdin_reader;

// Prints one prompt of the configuration dialogue, reads one answer line from
// stdin_reader and returns the field's new value: the current value for an
// empty answer, "" for "-" in an optional field, else the trimmed answer.
// A secret field shows eight asterisks instead of its value, and its answer
// is not echoed when standard input is a terminal.
// Command-line thread only. (config_prompt.cc)
std::string PromptField(const std::string& prompt, const std::string& current,
                        bool optional, bool secret);

}  // namespace vorn

#endif  // VORN_CONFIG_CONFIG_H_
