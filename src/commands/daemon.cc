/*
 * Defines the `daemon` record, whose action calls RunDaemon without the positional words.
 */
#include "daemon/daemon.h"

#include "commands/root.h"

namespace vorn {

constinit const cli::Command daemonCmd{
    .use = "daemon",
    .short_desc = "Run the file watcher in foreground mode",
    .run = ActionOf<RunDaemon>,
};

}  // namespace vorn
