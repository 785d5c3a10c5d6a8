/*
 * Prints the version and the platform it was built for, on two lines, reading no configuration.
 */
#include <stdio.h>

#include "base/globals.h"
#include "commands/root.h"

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
