#include "internal/daemon.h"

namespace vorn {

void RunDaemon() {}

}  // namespace vorn
