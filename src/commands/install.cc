/*
 * Defines the `install` record, whose action calls RunInstall and drops any positional words.
 */
#include "service/install.h"

#include "commands/root.h"

namespace vorn {

constinit const cli::Command installCmd{
    .use = "install",
    .short_desc = "Install and start the systemd service",
    .run = ActionOf<RunInstall>,
};

}  // namespace vorn
