// Claims on the watched directories, so that two daemons never watch (and
// upload from) the same directory.
//
// A claim is an exclusive flock(2) on a descriptor of the directory itself.
// It needs no write access (a read-only directory or file system is claimed
// all the same), holds across mount namespaces (the service's sandbox sees
// the same inode as a shell outside it), and goes with the process however
// it ends, so a crash leaves nothing stale behind. The holder of a claim is
// learnt from /proc/locks, which names the process that took each flock.
//
// Threads: ClaimDirs runs on the main thread at start-up; the descriptors it
// returns stay open, untouched, until the process ends.
#ifndef VORN_DAEMON_DIR_CLAIM_H_
#define VORN_DAEMON_DIR_CLAIM_H_

#include <sys/types.h>

#include <string>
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

// Claims each directory of dirs, in order, without waiting; a directory given
// twice (under any name) is claimed once. Returns the open descriptors
// (O_CLOEXEC) that hold the claims. A directory that cannot be opened is
// skipped: watching it fails all the same, with its own error; so is one on a
// file system that refuses flock. Fails at the
// first directory claimed by another process (the error carries DirClaimed);
// the claims taken before it are then given up.
Result<std::vector<UniqueFd>> ClaimDirs(const std::vector<std::string>& dirs);

// The pid of the process holding a flock on the file (dev, ino), read from
// the text of /proc/locks (at locks_path); 0 when none is listed or the
// holder's pid is not visible here. With no entry for (dev, ino), a single
// flock entry with the same inode number is taken (a file system whose
// inodes show another device number through stat than in /proc/locks).
pid_t FlockHolder(dev_t dev, ino_t ino,
                  const std::string& locks_path = "/proc/locks");

}  // namespace vorn

#endif  // VORN_DAEMON_DIR_CLAIM_H_
