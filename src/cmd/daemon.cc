/*
 * Defines the `daemon` command, whose action ignores its arguments, calls RunDaemon and sets no
 * exit status itself.
 */
#include "internal/daemon.h"

#include "cmd/root.h"

namespace vorn {

namespace {

void runDaemon(const cli::Command&, const std::vector<std::string>&) {
  RunDaemon();
}

}  // namespace

constinit const cli::Command daemonCmd{
    .use = "daemon",
    .short_desc = "Run the file watcher in foreground mode",
    .run = runDaemon,
};

}  // namespace vorn
