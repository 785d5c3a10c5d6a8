/*
 * The stop lambda returns nothing, so ActionOf receives no outcome from RunServiceCommand.
 */
#include "commands/root.h"
#include "service/install.h"

namespace vorn {

constinit const cli::Command stopCmd{
    .use = "stop",
    .short_desc = "Stop the vorn-connect service",
    .run = ActionOf<[] { RunServiceCommand("stop"); }>,
};

}  // namespace vorn
