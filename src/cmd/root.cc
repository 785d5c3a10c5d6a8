#include "cmd/root.h"

namespace vorn {

void Execute(int argc, char** argv) {}

}  // namespace vorn
