#include "internal/config.h"

#include <stdlib.h>

#include "cmd/root.h"

namespace vorn {

namespace {

// Defines the `config` command, whose action calls RunConfig and ends the process with status 1 if
// that returns false.
void runConfig(const cli::Command&, const std::vector<std::string>&) {
  if (!RunConfig()) exit(1);
}

}  // namespace

constinit const cli::Command configCmd{
    .use = "config",
    .short_desc = "Create or update the local configuration",
    .run = runConfig,
};

}  // namespace vorn
