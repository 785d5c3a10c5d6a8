// Fuzzes the inotify read-buffer parser: any byte string must parse into
// records that lie inside the buffer, or stop with an error, never read past
// its end, and agree with the record-at-a-time parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "daemon/inotify_watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  std::vector<vorn::RawInotifyEvent> events;
  vorn::Error err = vorn::ParseInotifyBuffer(buf, &events);
  size_t consumed = 0;
  for (const vorn::RawInotifyEvent& ev : events) {
    vorn::RawInotifyEvent again;
    size_t n = vorn::ParseInotifyRecord(buf.substr(consumed), &again);
    if (n == 0 || again.name != ev.name || again.wd != ev.wd) abort();
    if (ev.name.find('\0') != std::string::npos) abort();
    (void)vorn::FsOpText(vorn::FsOpsFromMask(ev.mask));
    consumed += n;
  }
  if (consumed > size) abort();
  if (err.ok() != (consumed == size)) abort();
  return 0;
}
