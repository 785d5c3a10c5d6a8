/*
 * Binds RunUninstall directly, without a lambda, so ActionOf sees its own return type.
 */
#include "commands/root.h"
#include "service/install.h"

namespace vorn {

constinit const cli::Command uninstallCmd{
    .use = "uninstall",
    .short_desc = "Remove the service from systemd",
    .run = ActionOf<RunUninstall>,
};

}  // namespace vorn
