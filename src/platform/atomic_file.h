// Replacing a file's whole content so that an interruption at any moment
// (a crash, a power cut) leaves either the old content or the new one, never
// a shortened file. Single-threaded callers (the command line).
#ifndef VORN_PLATFORM_ATOMIC_FILE_H_
#define VORN_PLATFORM_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vorn {

// Writes data to a new file beside the target, flushes it to disk and
// renames it over the target, then flushes the directory.
// - A symbolic link at path is followed: the file it points to is replaced.
// - An existing file keeps its permission bits and owner. When the owner
//   cannot be kept (an ordinary user writing another user's file), the file
//   is rewritten in place instead.
// - A new file gets new_mode less the file-creation mask.
// - The existing file must be writable by the caller, as for a plain write.
// - On failure no temporary file is left behind.
// Error texts name path, never the temporary file: "open <path>: <reason>"
// for creating or opening, "write <path>: <reason>" for writing and
// flushing, "close <path>: ..." and "rename <path>: ...".
Error ReplaceFileContent(const std::string& path, std::string_view data,
                         mode_t new_mode);

}  // namespace vorn

#endif  // VORN_PLATFORM_ATOMIC_FILE_H_
