/*
 * Defines the `logs` record, whose action calls RunLogs without the positional words.
 */
#include "commands/root.h"
#include "service/install.h"

namespace vorn {

constinit const cli::Command logsCmd{
    .use = "logs",
    .short_desc = "Show recent service logs and follow output",
    .run = ActionOf<RunLogs>,
};

}  // namespace vorn
