#include "internal/config.h"

#include "cmd/root.h"

namespace vorn {

namespace {

void runConfig(const cli::Command&, const std::vector<std::string>&) {
  RunConfig();
}

}  // namespace

constinit const cli::Command configCmd{
    .use = "config",
    .short_desc = "Create or update the local configuration",
    .run = runConfig,
};

}  // namespace vorn
