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

namespace vorn {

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

Result<std::vector<UniqueFd>> ClaimDirs(const std::vector<std::string>& dirs) {
  std::vector<UniqueFd> held;
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const std::string& dir : dirs) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) continue;
    bool again = false;
    for (const auto& id : ids)
      again |= id.first == st.st_dev && id.second == st.st_ino;
    if (again) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without flock support leaves the directory unclaimed
      // rather than unwatched.
      if (errno != EWOULDBLOCK) continue;
      pid_t pid = FlockHolder(st.st_dev, st.st_ino);
      return Error("directory " + dir + " is watched by another daemon",
                   std::make_shared<DirClaimed>(dir, pid));
    }
    ids.emplace_back(st.st_dev, st.st_ino);
    held.push_back(std::move(fd));
  }
  return held;
}

}  // namespace vorn
