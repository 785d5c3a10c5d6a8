/*
 * Loads the configuration and then checks it, stopping at the first failure, and prints one line
 * for the outcome.
 */
#include "internal/validate.h"

#include <stdio.h>

#include "cmd/root.h"

namespace vorn {

namespace {

// Every line goes to standard output, failures included.
bool RunValidate() {
  Config cfg;
  if (Error err = LoadConfig(&cfg)) {
    printf("Failed to load configuration: %s\n", err.text().c_str());
    return false;
  }
  // Reached only after a successful load, so ValidateConfig never sees a configuration that failed
  // to load.
  if (Error err = ValidateConfig(cfg)) {
    printf("Configuration is invalid: %s\n", err.text().c_str());
    return false;
  }
  printf("Configuration is valid.\n");
  return true;
}

}  // namespace

constinit const cli::Command validateCmd{
    .use = "validate",
    .short_desc = "Validate configuration and directory accessibility",
    .run = ActionOf<RunValidate>,
};

}  // namespace vorn
