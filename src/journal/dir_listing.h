// The files of a watched directory as the journal sees them at a start: the
// listing, the files to catch up on, and the baseline of a first start.
// Blocks on the disk; any thread, though the daemon calls them from the
// event loop before it runs (and at a catch-up after an overflow).
#ifndef VORN_JOURNAL_DIR_LISTING_H_
#define VORN_JOURNAL_DIR_LISTING_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "journal/delivery_journal.h"

namespace vorn {

// A file a catch-up found: its path (directory as cleaned, "/", name) and
// identity.
struct FoundFile {
  std::string path;
  FileIdentity id;
};

// The regular files in dir whose extension, in any letter case, is ext
// (".json", ".pdf"), sorted by path. Links, directories and files that
// vanish while the directory is read are left out. Any thread.
Result<std::vector<FoundFile>> ListDirFiles(const std::string& dir,
                                            const std::string& ext);

// Those of ListDirFiles that the journal does not show finished: the files
// to hand to the debouncer after a restart.
Result<std::vector<FoundFile>> FilesToCatchUp(const DeliveryJournal& journal,
                                              const std::string& dir,
                                              const std::string& ext);

// Records every file of ListDirFiles as seen and returns how many: the
// first start with a new journal.
Result<size_t> RecordBaseline(DeliveryJournal& journal, const std::string& dir,
                              const std::string& ext);

}  // namespace vorn

#endif  // VORN_JOURNAL_DIR_LISTING_H_
