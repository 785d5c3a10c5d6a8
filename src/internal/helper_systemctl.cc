/*
 * Runs systemctl with the given arguments, discards its output and returns the error from
 * RunProcess.
 */
#include "internal/helper.h"
#include "platform/process.h"

namespace vorn {

Error RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, ChildOutput::kDiscarded);
}

}  // namespace vorn
