/*
 * Defines the `restart` record; a capture-less lambda supplies RunServiceCommand's argument, which
 * ActionOf cannot pass.
 */
#include "commands/root.h"
#include "service/install.h"

namespace vorn {

constinit const cli::Command restartCmd{
    .use = "restart",
    .short_desc = "Restart the vorn-connect service",
    .run = ActionOf<[] { RunServiceCommand("restart"); }>,
};

}  // namespace vorn
