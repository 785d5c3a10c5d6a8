/*
 * Claims directories by taking a non-blocking exclusive flock on one lock file per device and
 * inode pair. ClaimDirs keeps each locked descriptor in its result, so a claim lasts as long as
 * that descriptor is open. When a lock is refused, it asks FlockHolder for the pid to put in the
 * error.
 */
#include "daemon/dir_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace vorn {

// An exact device and inode match ends the scan at once. Otherwise a lone entry with the same
// inode is used: one on 00:2a gives its pid, but a second on 00:2b makes the count 2 and the
// result 0.
pid_t FlockHolder(dev_t dev, ino_t ino, const std::string& locks_path) {
  FILE* f = fopen(locks_path.c_str(), "re");
  if (f == nullptr) return 0;
  pid_t exact = 0;
  pid_t same_ino = 0;
  int same_ino_count = 0;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953732 0 EOF"; a waiter's line
    // has "->" after the number and holds nothing.
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned maj = 0, min = 0;
    uintmax_t inode = 0;
    if (strstr(line, "->") != nullptr) continue;
    // The device numbers are hexadecimal and the inode decimal; %*d stores nothing, so a full
    // match counts 7.
    if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%" SCNuMAX, kind, mode,
               access, &pid, &maj, &min, &inode) != 7) {
      continue;
    }
    if (strcmp(kind, "FLOCK") != 0 || inode != ino || pid <= 0) continue;
    if (maj == major(dev) && min == minor(dev)) {
      exact = static_cast<pid_t>(pid);
      break;
    }
    same_ino = static_cast<pid_t>(pid);
    ++same_ino_count;
  }
  fclose(f);
  if (exact != 0) return exact;
  return same_ino_count == 1 ? same_ino : 0;
}

Result<DirClaims> ClaimDirs(const std::vector<std::string>& dirs,
                            const std::string& run_dir) {
  DirClaims claims;
  std::vector<std::pair<dev_t, ino_t>> ids;
  bool run_dir_ready = false;
  for (const std::string& dir : dirs) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool again = false;
    for (const auto& id : ids) {
      // A second open of the same lock file would conflict with this process's own flock and look
      // like another daemon.
      again |= id.first == st.st_dev && id.second == st.st_ino;
    }
    if (again) continue;
    if (!run_dir_ready) {
      if (Error err = EnsureDir(run_dir); !err.ok()) {
        claims.unclaimed.push_back(err);
        continue;
      }
      run_dir_ready = true;
    }
    // Named after the directory's identity, which every mount namespace
    // shares; never removed, so no two daemons can lock two different files
    // for one directory.
    std::string path =
        run_dir + "/dir-" + std::to_string(static_cast<uintmax_t>(st.st_dev)) +
        "-" + std::to_string(static_cast<uintmax_t>(st.st_ino)) + ".lock";
    // No O_TRUNC: the lock is not yet won, and truncating here would wipe the holder's pid.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      claims.unclaimed.push_back(Error::FromErrno("open", path, errno));
      continue;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err != EWOULDBLOCK) {
        claims.unclaimed.push_back(Error::FromErrno("lock", path, err));
        continue;
      }
      struct stat lock_st;
      pid_t pid = fstat(fd.get(), &lock_st) == 0
                      ? FlockHolder(lock_st.st_dev, lock_st.st_ino)
                      : 0;
      // Returning destroys claims, which closes the descriptors locked so far.
      return Error("directory " + dir + " is watched by another daemon",
                   std::make_shared<DirClaimed>(dir, pid));
    }
    // The holder's pid for a reader of the file; the lock is what counts, so
    // a failed write changes nothing.
    std::string pid = std::to_string(getpid()) + "\n";
    // Without truncation, "99\n" written over "12345\n" would leave "99\n45\n".
    if (ftruncate(fd.get(), 0) == 0) {
      (void)!pwrite(fd.get(), pid.data(), pid.size(), 0);
    }
    ids.emplace_back(st.st_dev, st.st_ino);
    claims.held.push_back(std::move(fd));
  }
  return claims;
}

}  // namespace vorn
