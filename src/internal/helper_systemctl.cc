#include "internal/helper.h"
#include "platform/process.h"

namespace vorn {

void RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Whether systemctl exists or succeeds changes nothing for the caller.
  (void)RunProcess(argv, ChildOutput::kDiscarded);
}

}  // namespace vorn
