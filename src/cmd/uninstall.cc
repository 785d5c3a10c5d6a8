/*
 * Defines the `uninstall` command, whose action calls RunUninstall and ends the process with
 * status 1 if that returns false.
 */
#include <stdlib.h>

#include "cmd/root.h"
#include "internal/install.h"

namespace vorn {

namespace {

void runUninstall(const cli::Command&, const std::vector<std::string>&) {
  if (!RunUninstall()) exit(1);
}

}  // namespace

constinit const cli::Command uninstallCmd{
    .use = "uninstall",
    .short_desc = "Remove the service from systemd",
    .run = runUninstall,
};

}  // namespace vorn
