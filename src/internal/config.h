// The `config` dialogue and the saving of the configuration file. Command-line
// thread only.
#ifndef VORN_INTERNAL_CONFIG_H_
#define VORN_INTERNAL_CONFIG_H_

#include <string>

#include "internal/validate.h"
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

// The file's text: the five keys in fixed order, then state_dir only when
// it is not empty; two-space indentation, no final line feed.
Result<std::string> EncodeConfigFile(const Config& cfg);

// Saves cfg to /etc/halvex-vorn-connect.json. The old file is replaced in
// one step (temporary file, flush, rename), so an interruption never leaves
// a damaged file; an existing file keeps its mode and owner, a new one is
// created 0600 (less the umask). Errors name the configuration path.
Error persistConfig(Config cfg);
// The same for another path (tests).
Error persistConfigTo(const std::string& path, const Config& cfg);

}  // namespace vorn

#endif  // VORN_INTERNAL_CONFIG_H_
