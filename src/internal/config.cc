#include "internal/config.h"

#include <stdio.h>

#include "internal/globals.h"
#include "internal/validate.h"
#include "platform/files.h"

namespace vorn {

namespace {

void PrintLine(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace

Config promptConfigFields(const Config& current) {
  Config next = current;
  next.ApiUrl = PromptField("Halvex WebAPI URL", current.ApiUrl, false, false);
  next.ApiKey = PromptField("API Key", current.ApiKey, false, true);
  next.JsonDir = PromptField("Path to JSON directory (e.g. /home/pi/jsons)",
                             current.JsonDir, false, false);
  next.PdfDir =
      PromptField("Path to PDF directory (optional, e.g. /home/pi/pdfs)",
                  current.PdfDir, true, false);
  next.QuarantineDir = PromptField(
      "Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
      current.QuarantineDir, true, false);
  return next;
}

void createConfigDirs(const Config& cfg) {
  // Validation has already made and tested these; a failure here changes
  // nothing for the operator.
  if (!cfg.PdfDir.empty()) EnsureDir(cfg.PdfDir);
  EnsureDir(cfg.JsonDir);
  if (!cfg.QuarantineDir.empty()) EnsureDir(cfg.QuarantineDir);
  if (!cfg.StateDir.empty()) EnsureDir(cfg.StateDir);
}

bool RunConfig() {
  // A missing or unreadable file just means fewer defaults; a bad api_url
  // is what the dialogue is there to mend.
  Config current;
  ConfigFileFindings found;
  Error load = LoadConfig(&current, &found);
  // The file is rewritten from the record, so whatever the record could not
  // take in would vanish without a word. Refuse before asking anything.
  if (found.incomplete || !found.unknown.empty()) {
    std::string why;
    if (found.incomplete) {
      why = load.text();
    } else {
      for (const std::string& key : found.unknown) {
        if (!why.empty()) why += "; ";
        why += DescribeUnknownMember(key);
      }
    }
    PrintLine("Cannot keep the configuration file as it is: " + why);
    PrintLine(std::string("Nothing was saved; correct ") + kConfigPath +
              " by hand (or remove it), then run config again.");
    return false;
  }

  PrintLine("=== vorn-connect configuration ===");
  if (!current.ApiUrl.empty() || !current.ApiKey.empty()) {
    PrintLine(
        "Current values shown in [brackets]. Press Enter to keep, or type a "
        "new value.");
    PrintLine("Optional fields: enter - to clear the current value.");
    PrintLine("");
  }

  Config answers = promptConfigFields(current);
  if (Error err = NormalizeConfig(&answers)) {
    PrintLine("Configuration is invalid: " + err.text());
    return false;
  }
  if (Error err = ValidateConfig(answers)) {
    PrintLine("Configuration is invalid: " + err.text());
    return false;
  }
  if (Error err = persistConfig(answers)) {
    PrintLine("Failed to save config (did you run with sudo?): " + err.text());
    return false;
  }
  createConfigDirs(answers);
  PrintLine(std::string("Configuration saved successfully at ") + kConfigPath);
  return true;
}

}  // namespace vorn
