// The identity of one version of a file: which file it is (device, inode)
// and which content it had (size, modification time in nanoseconds). A file
// written anew gets a new identity. Plain value, any thread.
#ifndef VORN_INTERNAL_FILE_IDENTITY_H_
#define VORN_INTERNAL_FILE_IDENTITY_H_

#include <cstdint>

namespace vorn {

struct FileIdentity {
  uint64_t dev, ino;
  int64_t size, mtime_ns;
};

}  // namespace vorn

#endif  // VORN_INTERNAL_FILE_IDENTITY_H_
