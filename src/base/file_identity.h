// The identity of one version of a file: which file it is (device, inode)
// and which content it had (size, modification time in nanoseconds); a file
// written anew gets a new identity. Plain data with no dependencies, so that
// the delivery journal can use it without the HTTP layer. Any thread.
#ifndef VORN_BASE_FILE_IDENTITY_H_
#define VORN_BASE_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <cstdint>

namespace vorn {

// fstat of the descriptor an attempt read, taken right after opening it.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // st_mtim in nanoseconds since the epoch

  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns;
  }
};

// The identity of the file st describes.
inline FileIdentity IdentityFromStat(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                static_cast<int64_t>(st.st_mtim.tv_nsec);
  return id;
}

}  // namespace vorn

#endif  // VORN_BASE_FILE_IDENTITY_H_
