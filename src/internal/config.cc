#include "internal/config.h"

namespace vorn {

void RunConfig() {}

}  // namespace vorn
