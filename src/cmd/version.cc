#include <stdio.h>

#include "cmd/root.h"
#include "internal/globals.h"

namespace vorn {

namespace {

void runVersion(const cli::Command&, const std::vector<std::string>&) {
  printf("vorn-connect Version: %s\nArchitecture: %s/%s\n", Version(),
         BuildOS(), BuildArch());
}

}  // namespace

constinit const cli::Command versionCmd{
    .use = "version",
    .short_desc = "Show the installed version",
    .run = runVersion,
};

}  // namespace vorn
