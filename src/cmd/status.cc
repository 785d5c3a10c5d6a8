/*
 * Defines the `status` command, which runs the service's status command first and prints the
 * delivery status after it.
 */
#include "cmd/root.h"
#include "internal/install.h"
#include "internal/status_report.h"

namespace vorn {

constinit const cli::Command statusCmd{
    .use = "status",
    .short_desc = "Show the status of the vorn-connect service",
    .run = ActionOf<[] {
      RunServiceCommand("status");
      PrintDeliveryStatus();
    }>,
};

}  // namespace vorn
