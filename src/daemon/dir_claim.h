// Claims on the watched directories, so that two daemons never watch (and
// upload from) the same directory.
//
// A claim is an exclusive flock(2) on a lock file named after the directory's
// device and inode in a run directory (/run/vorn-connect), not on the
// directory itself: a descriptor kept open on the directory would keep a
// deleted directory's watch alive and make its file system busy, so neither
// the deletion nor an unmount would reach the daemon. The lock file needs no
// write access to the watched directory (a read-only one is claimed all the
// same), the run directory is the same for the service in its sandbox (the
// unit's drop-in makes it writable there) and for a daemon run by hand, and
// a claim goes with the process however it ends. The holder's pid is learnt
// from /proc/locks, which names the process that took each flock; the lock
// file holds it too, for the operator.
//
// Threads: ClaimDirs runs on the main thread at start-up; the descriptors it
// returns stay open, untouched, until the process ends.
#ifndef VORN_DAEMON_DIR_CLAIM_H_
#define VORN_DAEMON_DIR_CLAIM_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace vorn {

// Attached to the error of ClaimDirs when another process holds a claim.
struct DirClaimed : ErrorDetail {
  DirClaimed(std::string d, pid_t p) : dir(std::move(d)), pid(p) {}
  std::string dir;  // the directory as it was given
  pid_t pid;        // the holder, or 0 when it could not be learnt
};

struct DirClaims {
  std::vector<UniqueFd> held;  // the lock files (O_CLOEXEC), one per claim
  // Directories that could not be claimed for another reason than another
  // holder (the run directory not writable, say): watched all the same.
  std::vector<Error> unclaimed;
};

// Claims each directory of dirs, in order, without waiting, with lock files
// in run_dir (created when missing); a directory given twice (under any name)
// is claimed once. A directory that cannot be looked at is skipped: watching
// it fails all the same, with its own error. Fails at the first directory
// claimed by another process (the error carries DirClaimed); the claims taken
// before it are then given up.
Result<DirClaims> ClaimDirs(const std::vector<std::string>& dirs,
                            const std::string& run_dir);

// The pid of the process holding a flock on the file (dev, ino), read from
// the text of /proc/locks (at locks_path); 0 when none is listed or the
// holder's pid is not visible here. With no entry for (dev, ino), a single
// flock entry with the same inode number is taken (a file system whose
// inodes show another device number through stat than in /proc/locks).
pid_t FlockHolder(dev_t dev, ino_t ino,
                  const std::string& locks_path = "/proc/locks");

}  // namespace vorn

#endif  // VORN_DAEMON_DIR_CLAIM_H_
