/*
 * Defines the `config` record, whose action calls RunConfig without the positional words.
 */
#include "config/config.h"

#include "commands/root.h"

namespace vorn {

constinit const cli::Command configCmd{
    .use = "config",
    .short_desc = "Create or update the local configuration",
    .run = ActionOf<RunConfig>,
};

}  // namespace vorn
