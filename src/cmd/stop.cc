/*
 * Defines the `stop` command, whose action passes the word "stop" to RunServiceCommand and ignores
 * its arguments.
 */
#include "cmd/root.h"
#include "internal/install.h"

namespace vorn {

namespace {

void runStop(const cli::Command&, const std::vector<std::string>&) {
  RunServiceCommand("stop");
}

}  // namespace

constinit const cli::Command stopCmd{
    .use = "stop",
    .short_desc = "Stop the vorn-connect service",
    .run = runStop,
};

}  // namespace vorn
