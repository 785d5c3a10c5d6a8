// The records of the delivery journal: one line of delivery.journal (the
// format delivery_journal.h describes) written from its fields and read back,
// and the scan of a journal file record by record. The journal's writer and
// its compaction share them. No shared state: any thread.
#ifndef VORN_JOURNAL_JOURNAL_RECORD_H_
#define VORN_JOURNAL_JOURNAL_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_identity.h"
#include "journal/delivery_journal.h"

namespace vorn {

// The first line of every journal file, a comment.
inline constexpr char kJournalHeader[] =
    "# vorn-connect delivery journal: outcome dev ino size mtime_ns path "
    "crc32\n";
// Bytes read or written at once when a whole journal file is read or
// rewritten.
inline constexpr size_t kJournalIoChunk = 64 * 1024;

// Appends the record of path and id with outcome to *out, line feed
// included. retry is read for kRetry (nullptr: all zero), credential for
// kRefused.
void AppendRecord(std::string* out, std::string_view path,
                  const FileIdentity& id, DeliveryJournal::Outcome outcome,
                  const DeliveryJournal::Retry* retry = nullptr,
                  std::string_view credential = {});

// One record as read back.
struct ParsedRecord {
  DeliveryJournal::Outcome outcome;
  DeliveryJournal::Retry retry;  // for kRetry
  std::string credential;        // for kRefused
  FileIdentity id;
  std::string path;
  std::string_view line;  // the record as stored, line feed included
};

// Reads line, which excludes its line feed, into *r; false when it is no
// intact record (its CRC, an outcome this program does not know, a field
// that does not read). r->line is left alone.
bool ParseRecord(std::string_view line, ParsedRecord* r);

// Calls on_record for every whole, intact record of fd, from offset 0 on.
// A final piece without a line feed is a write cut short and is ignored;
// other lines that do not check out are counted in *damaged (when given).
// The record passed in, its line included, lives only during the call.
// Errors read "read <name>: <reason>". Blocks on the disk.
Error ScanRecords(int fd, const std::string& name, uint64_t* damaged,
                  const std::function<void(const ParsedRecord&)>& on_record);

}  // namespace vorn

#endif  // VORN_JOURNAL_JOURNAL_RECORD_H_
