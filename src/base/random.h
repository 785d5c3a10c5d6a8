// Cryptographically secure random bytes from the kernel. Any thread.
#ifndef VORN_BASE_RANDOM_H_
#define VORN_BASE_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorn {

// Fills buf with n random bytes (getrandom, retried on EINTR).
Error RandomBytes(void* buf, size_t n);
// A random 32-bit number; aborts only if the kernel cannot deliver, which
// does not happen on a working system.
uint32_t RandomUint32();
// n random bytes in lower-case hexadecimal (2n characters).
Result<std::string> RandomHex(size_t n);

}  // namespace vorn

#endif  // VORN_BASE_RANDOM_H_
