#include "internal/install.h"

namespace vorn {

void RunInstall() {}
void RunUninstall() {}
void RunServiceCommand(const char* verb) {}
void RunLogs() {}

}  // namespace vorn
