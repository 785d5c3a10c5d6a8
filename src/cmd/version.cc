/*
 * Defines the `version` command, which prints two lines: the version, then the operating system
 * and architecture joined by a slash.
 */
#include <stdio.h>

#include "cmd/root.h"
#include "internal/globals.h"

namespace vorn {

constinit const cli::Command versionCmd{
    .use = "version",
    .short_desc = "Show the installed version",
    .run = ActionOf<[] {
      printf("vorn-connect Version: %s\nArchitecture: %s/%s\n", Version(),
             BuildOS(), BuildArch());
    }>,
};

}  // namespace vorn
