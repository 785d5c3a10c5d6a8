#include "internal/install.h"

#include "cmd/root.h"

namespace vorn {

namespace {

void runInstall(const cli::Command&, const std::vector<std::string>&) {
  RunInstall();
}

}  // namespace

constinit const cli::Command installCmd{
    .use = "install",
    .short_desc = "Install and start the systemd service",
    .run = runInstall,
};

}  // namespace vorn
