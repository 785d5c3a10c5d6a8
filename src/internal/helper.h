// Small operations shared by several commands.
#ifndef VORN_INTERNAL_HELPER_H_
#define VORN_INTERNAL_HELPER_H_

#include <string>

#include "platform/error.h"

namespace vorn {

// Creates path and every missing parent with mode 0755 (less the umask).
// An existing directory, or a link to one, is success.
Error EnsureDir(const std::string& path);

}  // namespace vorn

#endif  // VORN_INTERNAL_HELPER_H_
