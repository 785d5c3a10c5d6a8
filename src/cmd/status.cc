#include "cmd/root.h"
#include "internal/install.h"

namespace vorn {

namespace {

void runStatus(const cli::Command&, const std::vector<std::string>&) {
  RunServiceCommand("status");
}

}  // namespace

constinit const cli::Command statusCmd{
    .use = "status",
    .short_desc = "Show the status of the vorn-connect service",
    .run = runStatus,
};

}  // namespace vorn
