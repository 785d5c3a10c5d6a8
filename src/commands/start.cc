/*
 * The start lambda returns nothing, so ActionOf receives no outcome from RunServiceCommand.
 */
#include "commands/root.h"
#include "service/install.h"

namespace vorn {

constinit const cli::Command startCmd{
    .use = "start",
    .short_desc = "Start the vorn-connect service",
    .run = ActionOf<[] { RunServiceCommand("start"); }>,
};

}  // namespace vorn
