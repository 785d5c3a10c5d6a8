// What the upload engine tells about each file it has finished with: which
// file was read (as the descriptor that was sent saw it) and how the upload
// ended. Plain data with no dependencies, so that a record of deliveries can
// use it without the HTTP layer. Any thread.
#ifndef VORN_INTERNAL_FILE_IDENTITY_H_
#define VORN_INTERNAL_FILE_IDENTITY_H_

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

enum class UploadOutcome {
  kDelivered,  // an attempt got a 2xx answer
  kGivenUp,    // the last attempt failed (quarantined or not)
  kCancelled,  // the daemon stopped before the next attempt
};

}  // namespace vorn

#endif  // VORN_INTERNAL_FILE_IDENTITY_H_
