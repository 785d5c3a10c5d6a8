// The `config` dialogue: the prompts, and the command that asks, checks and
// saves the settings. Command-line thread only.
#ifndef VORN_INTERNAL_CONFIG_H_
#define VORN_INTERNAL_CONFIG_H_

#include <string>

#include "internal/config_file.h"
#include "platform/error.h"

namespace vorn {

// Action of the `config` command: asks for the five settings on standard
// input (the stored values as defaults), normalises, validates and saves
// them and creates the directories. state_dir is not asked for; a stored one
// is kept as it is. Reports by printed lines; returns false after a failure
// line, so that the command can end with status 1.
bool RunConfig();

// Asks the five prompts in order; each field starts as in current and takes
// its prompt's result (StateDir, which has no prompt, stays as in current).
Config promptConfigFields(const Config& current);

// EnsureDir on PdfDir (when not empty), JsonDir, QuarantineDir and StateDir
// (each when not empty); failures are ignored.
void createConfigDirs(const Config& cfg);

}  // namespace vorn

#endif  // VORN_INTERNAL_CONFIG_H_
