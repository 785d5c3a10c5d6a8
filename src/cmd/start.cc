/*
 * Defines the `start` command, whose action passes the word "start" to RunServiceCommand and
 * ignores its arguments.
 */
#include "cmd/root.h"
#include "internal/install.h"

namespace vorn {

namespace {

void runStart(const cli::Command&, const std::vector<std::string>&) {
  RunServiceCommand("start");
}

}  // namespace

constinit const cli::Command startCmd{
    .use = "start",
    .short_desc = "Start the vorn-connect service",
    .run = runStart,
};

}  // namespace vorn
