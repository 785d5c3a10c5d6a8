/*
 * Defines the `restart` command, whose action passes the word "restart" to RunServiceCommand and
 * sets no exit status itself.
 */
#include "cmd/root.h"
#include "internal/install.h"

namespace vorn {

namespace {

void runRestart(const cli::Command&, const std::vector<std::string>&) {
  RunServiceCommand("restart");
}

}  // namespace

constinit const cli::Command restartCmd{
    .use = "restart",
    .short_desc = "Restart the vorn-connect service",
    .run = runRestart,
};

}  // namespace vorn
