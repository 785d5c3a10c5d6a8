/*
 * Defines the `install` command, whose action calls RunInstall and ends the process with status 1
 * if that returns false.
 */
#include "internal/install.h"

#include <stdlib.h>

#include "cmd/root.h"

namespace vorn {

namespace {

void runInstall(const cli::Command&, const std::vector<std::string>&) {
  if (!RunInstall()) exit(1);
}

}  // namespace

constinit const cli::Command installCmd{
    .use = "install",
    .short_desc = "Install and start the systemd service",
    .run = runInstall,
};

}  // namespace vorn
