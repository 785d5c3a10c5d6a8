#include "internal/validate.h"

#include <stdio.h>
#include <stdlib.h>

#include "cmd/root.h"

namespace vorn {

namespace {

// Every line goes to standard output, failures included.
void runValidate(const cli::Command&, const std::vector<std::string>&) {
  Config cfg;
  if (Error err = LoadConfig(&cfg)) {
    printf("Failed to load configuration: %s\n", err.text().c_str());
    exit(1);
  }
  if (Error err = ValidateConfig(cfg)) {
    printf("Configuration is invalid: %s\n", err.text().c_str());
    exit(1);
  }
  printf("Configuration is valid.\n");
}

}  // namespace

constinit const cli::Command validateCmd{
    .use = "validate",
    .short_desc = "Validate configuration and directory accessibility",
    .run = runValidate,
};

}  // namespace vorn
