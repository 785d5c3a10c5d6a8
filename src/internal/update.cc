#include "internal/update.h"

namespace vorn {

void RunUpdate(const std::string& version) {}

}  // namespace vorn
