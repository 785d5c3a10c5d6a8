#include "config/validate.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/globals.h"
#include "base/text.h"
#include "commands/root.h"

namespace vorn {

namespace {

// Every line goes to standard output, failures included. Warnings come
// first and never change the status: they name what the file says but the
// program will not do.
bool RunValidate() {
  Config cfg;
  ConfigFileFindings found;
  Error load = LoadConfig(&cfg, &found);
  for (const std::string& key : found.unknown) {
    printf("Warning: ignoring %s\n", DescribeUnknownMember(key).c_str());
  }
  // An address that cannot be used is one problem among the others the
  // file may have; any other failure leaves nothing to check.
  const bool address_refused =
      !load.ok() && found.api_url_as_written.has_value();
  if (!load.ok() && !address_refused) {
    printf("Failed to load configuration: %s\n", load.text().c_str());
    return false;
  }
  // The file holds the API key; config creates it 0600, but a file made by
  // hand gets the umask's 0644 and config keeps whatever mode it finds.
  struct stat st;
  if (stat(kConfigPath, &st) == 0 && (st.st_mode & 0044) != 0) {
    printf(
        "Warning: %s holds the API key and is readable by other users (mode "
        "%04o); run chmod 600 %s\n",
        kConfigPath, static_cast<unsigned>(st.st_mode & 07777), kConfigPath);
  }
  // The key of the client certificate lets anyone who reads it pose as the
  // board; the same bits as for the configuration file count.
  if (!IsBlank(cfg.client_key) && stat(cfg.client_key.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && (st.st_mode & 0044) != 0) {
    std::string quoted = QuoteString(cfg.client_key);
    printf(
        "Warning: client_key %s is readable by other users (mode %04o); run "
        "chmod 600 %s\n",
        quoted.c_str(), static_cast<unsigned>(st.st_mode & 07777),
        quoted.c_str());
  }
  if (!IsBlank(cfg.state_dir) && cfg.state_dir[0] == '/' &&
      IsOnTmpfs(cfg.state_dir)) {
    printf(
        "Warning: state_dir %s is on a tmpfs: the delivery journal will not "
        "survive a reboot\n",
        QuoteString(cfg.state_dir).c_str());
  }
  if (!address_refused) {
    std::vector<std::string> ignored =
        IgnoredApiUrlParts(*found.api_url_as_written);
    if (!ignored.empty()) {
      std::string parts;
      for (size_t i = 0; i < ignored.size(); ++i) {
        if (i > 0) parts += i + 1 == ignored.size() ? " and " : ", ";
        parts += ignored[i];
      }
      std::string where = cfg.api_url + kJsonEndpoint;
      if (!cfg.pdf_dir.empty()) where += " and " + cfg.api_url + kPdfEndpoint;
      printf("Warning: api_url's %s %s ignored; uploads go to %s\n",
             parts.c_str(), ignored.size() == 1 ? "is" : "are", where.c_str());
    }
  }
  if (Error err = ValidateConfig(cfg); !err.ok()) {
    printf("Configuration is invalid: %s\n", err.text().c_str());
    return false;
  }
  if (address_refused) {
    // ValidateConfig refuses every address the load refused; should the two
    // ever disagree, the load's reason still stops the command.
    printf("Failed to load configuration: %s\n", load.text().c_str());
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
