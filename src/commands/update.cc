/*
 * Lets the command line choose a release and passes it to RunUpdate, whose result is returned to
 * ActionOf.
 */
#include "service/update.h"

#include "commands/root.h"

namespace vorn {

// The flag table holds this address, so it needs static storage.
std::string updateVersion;

namespace {

constexpr cli::Flag kUpdateFlags[] = {{
    .name = "version",
    .usage = "Version to download (e.g. v1.2.3), defaults to latest",
    .default_value = "latest",
    .target = &updateVersion,
}};

}  // namespace

constinit const cli::Command updateCmd{
    .use = "update",
    .short_desc = "Download the latest binary and restart the service",
    .example = "  vorn-connect update\n  vorn-connect update --version v1.2.3",
    .run = ActionOf<[] { return RunUpdate(updateVersion); }>,
    .flags = kUpdateFlags,
};

}  // namespace vorn
