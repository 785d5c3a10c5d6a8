/*
 * Draws bytes from the kernel through RandomBytes, which reports failure as an Error; RandomHex
 * passes that on, while RandomUint32 has no way to report it and aborts.
 */
#include "base/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace vorn {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // stored.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("getrandom", "", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

uint32_t RandomUint32() {
  uint32_t v = 0;
  if (!RandomBytes(&v, sizeof v).ok()) std::abort();
  return v;
}

Result<std::string> RandomHex(size_t n) {
  std::vector<uint8_t> raw(n);
  if (Error err = RandomBytes(raw.data(), n); !err.ok()) return err;
  return HexText(raw.data(), n);
}

}  // namespace vorn
