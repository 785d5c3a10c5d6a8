/*
 * Turns a directory into a sorted vector of paths and file identities and compares it with the
 * journal. ListDirFiles does the directory reading; FilesToCatchUp then drops the entries the
 * journal has a record for, while RecordBaseline writes each one to it as kSeen. A listing error
 * is handed on before the journal is touched.
 */
#include "journal/dir_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace vorn {

Result<std::vector<FoundFile>> ListDirFiles(const std::string& dir,
                                            const std::string& ext) {
  const std::string clean = CleanPath(dir);
  UniqueFd fd(open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", clean, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(fd.get()), closedir);
  // A failed fdopendir leaves the descriptor with fd, which closes it, so ownership moves only
  // after this check.
  if (!d) return Error::FromErrno("open", clean, errno);
  fd.release();  // closedir closes it
  std::vector<FoundFile> found;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno("read", clean, errno);
      break;
    }
    std::string_view name = e->d_name;
    // Some file systems report no type, so DT_UNKNOWN passes here and fstatat below decides.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    // Only the name's extension is lowered, so ext must come in lower case.
    if (ToLowerASCII(FileExtension(name)) != ext) continue;
    struct stat st;
    // A file that went away meanwhile has nothing left to send.
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    found.push_back(
        FoundFile{clean + "/" + std::string(name), IdentityFromStat(st)});
  }
  std::sort(
      found.begin(), found.end(),
      [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  return found;
}

Result<std::vector<FoundFile>> FilesToCatchUp(const DeliveryJournal& journal,
                                              const std::string& dir,
                                              const std::string& ext) {
  Result<std::vector<FoundFile>> files = ListDirFiles(dir, ext);
  if (!files.ok()) return files;
  std::vector<FoundFile>& v = *files;
  // The lookup goes by identity; the path plays no part.
  v.erase(std::remove_if(
              v.begin(), v.end(),
              [&](const FoundFile& f) { return journal.HasRecord(f.id); }),
          v.end());
  return files;
}

Result<size_t> RecordBaseline(DeliveryJournal& journal, const std::string& dir,
                              const std::string& ext) {
  Result<std::vector<FoundFile>> files = ListDirFiles(dir, ext);
  if (!files.ok()) return files.error();
  for (const FoundFile& f : *files) {
    journal.Record(f.path, f.id, DeliveryJournal::Outcome::kSeen);
  }
  return files->size();
}

}  // namespace vorn
