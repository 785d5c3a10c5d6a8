// Small operations shared by several commands.
#ifndef VORN_INTERNAL_HELPER_H_
#define VORN_INTERNAL_HELPER_H_

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/line_reader.h"

namespace vorn {

// Creates path and every missing parent with mode 0755 (less the umask).
// An existing directory, or a link to one, is success.
Error EnsureDir(const std::string& path);

// The process-wide reader on standard input (4096-byte buffer), made when
// the program starts. Every prompt reads through it, so answers typed ahead
// or piped in are taken one line per prompt and none is lost between
// prompts. Command-line thread only. (helper_prompt.cc)
extern LineReader stdinReader;

// Prints one prompt of the configuration dialogue, reads one answer line from
// stdinReader and returns the field's new value: the current value for an
// empty answer, "" for "-" in an optional field, else the trimmed answer.
// A secret field shows eight asterisks instead of its value, and its answer
// is not echoed when standard input is a terminal.
// Command-line thread only. (helper_prompt.cc)
std::string PromptField(const std::string& prompt, const std::string& current,
                        bool optional, bool secret);

// Copies the bytes of file src into file dst (mode 0644 less the umask),
// atomically: the copy is written under a temporary name beside dst, synced
// and renamed over dst, so dst is either its old self or the whole copy; a
// failure removes the temporary file. Holes of a sparse src stay holes.
// Blocks on the disk: never on the upload engine's thread. Any other thread.
// (helper_copy.cc)
Error CopyFile(const std::string& src, const std::string& dst);

// Runs `systemctl <args...>` with its output discarded and waits for it.
// Returns RunProcess's outcome ("exit status N", or an error carrying
// StartFailure when systemctl could not be started); callers that only need
// the attempt ignore it. Command-line thread only. (helper_systemctl.cc)
Error RunSystemctl(const std::vector<std::string>& args);

}  // namespace vorn

#endif  // VORN_INTERNAL_HELPER_H_
