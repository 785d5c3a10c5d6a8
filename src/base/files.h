// Files and directories: the descriptor owner, reading, writing, replacing
// and copying whole files, and making directories.
//
// Files that sit in directories other users may write to are opened with
// care: the daemon runs as root while the watched directories are usually
// writable by ordinary users. A symbolic link in the last path component is
// therefore never followed (O_NOFOLLOW), and only regular files are read, so
// that no one can have /etc/shadow uploaded or copied, and a FIFO cannot
// block a reader.
// Any thread, unless a function says otherwise.
#ifndef VORN_BASE_FILES_H_
#define VORN_BASE_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// Sizes of 2 GiB and more, 64-bit inode numbers and times past January 2038
// reach a 32-bit build only with the large-file and 64-bit-time definitions
// that the build sets for every target.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8 && sizeof(time_t) == 8,
              "build with _FILE_OFFSET_BITS=64 and _TIME_BITS=64");

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading, following a final symbolic link or not.
// Opening never blocks (a FIFO without a writer is refused, not waited for).
// Errors: "open <path>: <reason>" ("too many levels of symbolic links" for a
// link that is not followed, "not a regular file", without an errno, for a
// FIFO or device), "read <path>: is a directory". When st is given it
// receives the descriptor's fstat, which the check needs anyway.
Result<UniqueFd> OpenRegular(const std::string& path, bool follow_links,
                             struct stat* st = nullptr);

// OpenRegular without following a final symbolic link.
inline Result<UniqueFd> OpenRegularNoFollow(const std::string& path,
                                            struct stat* st = nullptr) {
  return OpenRegular(path, false, st);
}

// The whole content of such a file.
Result<std::string> ReadRegularFile(const std::string& path);

// What stands at path when it is not a regular file: "directory", "FIFO",
// "symbolic link", "socket", "character device", "block device" or "special
// file". Looked at with lstat, so nothing is opened (a FIFO cannot block the
// caller, a device is never touched) and a final link is not followed.
// Empty for a regular file and when nothing can be looked at (a missing
// path, a denied search): opening it then says why. Blocks on the disk.
std::string NotRegularKind(const std::string& path);

// Appends everything readable from fd to out; "read <path>: ..." on error,
// "read <path>: file too large" for a file larger than a string can hold
// (on a 32-bit build, one of about 1 GiB or more).
Error ReadAll(int fd, const std::string& path, std::string* out);

// Writes all of data to fd, resuming after short writes and signals;
// "write <path>: <reason>" on error. Does not sync.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Replaces a file's whole content so that an interruption at any moment
// (a crash, a power cut) leaves either the old content or the new one, never
// a shortened file: writes data to a new file beside the target, flushes it
// to disk and renames it over the target, then flushes the directory.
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
// Reads the file-creation mask by setting it: single-threaded callers only
// (the command line).
Error ReplaceFileContent(const std::string& path, std::string_view data,
                         mode_t new_mode);

// Copies the bytes of file src into file dst, atomically: the copy is written
// under a temporary name beside dst, synced and renamed over dst, so dst is
// either its old self or the whole copy; a failure removes the temporary file.
// Holes of a sparse src stay holes. The copy is never more readable than src:
// it gets src's permission bits, at most 0644, less the umask (a 0600 file
// gives a 0600 copy). Blocks on the disk: never on the upload engine's thread.
Error CopyFile(const std::string& src, const std::string& dst);

// Copies src as CopyFile does, but never replaces a file: the copy takes
// the first free one of name(0), name(1), ... name(count - 1), all in one
// directory. A taken name whose regular file holds exactly the bytes copied
// ends the search instead, and that file stays as it is (*kept is true).
// *dst is the name the copy has. A file system without an exclusive rename
// gets a hard link and the temporary name's removal instead. Blocks on the
// disk: never on the upload engine's thread.
Error CopyFileToFreeName(const std::string& src,
                         const std::function<std::string(int)>& name, int count,
                         std::string* dst, bool* kept);

// True when the two descriptors hold the same bytes (read with pread, so
// their offsets stay). Reads both files: never on the engine's thread.
bool SameContent(int a, int b);

// Creates path and every missing parent with mode 0755 (less the umask).
// An existing directory, or a link to one, is success.
Error EnsureDir(const std::string& path);

}  // namespace vorn

#endif  // VORN_BASE_FILES_H_
