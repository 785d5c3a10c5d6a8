#include "internal/helper.h"

#include <errno.h>
#include <sys/stat.h>

namespace vorn {

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Error EnsureDir(const std::string& path) {
  if (IsDir(path)) return Error();
  if (Exists(path)) return Error::FromErrno("mkdir", path, ENOTDIR);
  // Create the parent first, then this level, the way `mkdir -p` does.
  size_t end = path.size();
  if (end == 0) return Error::FromErrno("mkdir", path, ENOENT);
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (Error err = EnsureDir(path.substr(0, parent_end))) return err;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (IsDir(path)) return Error();
    return Error::FromErrno("mkdir", path, err);
  }
  return Error();
}

}  // namespace vorn
