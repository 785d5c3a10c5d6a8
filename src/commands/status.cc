/*
 * Prints the service state through RunServiceCommand first, then the delivery report, with neither
 * outcome handed back to ActionOf.
 */
#include "commands/root.h"
#include "journal/status_report.h"
#include "service/install.h"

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
