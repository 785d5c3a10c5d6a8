/*
 * Defines the `logs` command, whose action hands over to RunLogs and does nothing with its
 * positional arguments.
 */
#include "cmd/root.h"
#include "internal/install.h"

namespace vorn {

namespace {

void runLogs(const cli::Command&, const std::vector<std::string>&) {
  RunLogs();
}

}  // namespace

constinit const cli::Command logsCmd{
    .use = "logs",
    .short_desc = "Show recent service logs and follow output",
    .run = runLogs,
};

}  // namespace vorn
