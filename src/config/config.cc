#include "config/config.h"

#include <stdio.h>

#include "base/files.h"
#include "base/globals.h"
#include "config/validate.h"

namespace vorn {

namespace {

void PrintLine(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace

Config PromptConfigFields(const Config& current) {
  Config next = current;
  next.api_url =
      PromptField("Halvex WebAPI URL", current.api_url, false, false);
  next.api_key = PromptField("API Key", current.api_key, false, true);
  next.json_dir = PromptField("Path to JSON directory (e.g. /home/pi/jsons)",
                              current.json_dir, false, false);
  next.pdf_dir =
      PromptField("Path to PDF directory (optional, e.g. /home/pi/pdfs)",
                  current.pdf_dir, true, false);
  next.quarantine_dir = PromptField(
      "Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
      current.quarantine_dir, true, false);
  return next;
}

void CreateConfigDirs(const Config& cfg) {
  // Validation has already made and tested these; a failure here changes
  // nothing for the operator, so it is not looked at.
  if (!cfg.pdf_dir.empty()) (void)EnsureDir(cfg.pdf_dir);
  (void)EnsureDir(cfg.json_dir);
  if (!cfg.quarantine_dir.empty()) (void)EnsureDir(cfg.quarantine_dir);
  if (!cfg.state_dir.empty()) (void)EnsureDir(cfg.state_dir);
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
  if (!current.api_url.empty() || !current.api_key.empty()) {
    PrintLine(
        "Current values shown in [brackets]. Press Enter to keep, or type a "
        "new value.");
    PrintLine("Optional fields: enter - to clear the current value.");
    PrintLine("");
  }

  Config answers = PromptConfigFields(current);
  if (Error err = NormalizeConfig(&answers); !err.ok()) {
    PrintLine("Configuration is invalid: " + err.text());
    return false;
  }
  if (Error err = ValidateConfig(answers); !err.ok()) {
    PrintLine("Configuration is invalid: " + err.text());
    return false;
  }
  if (Error err = PersistConfig(answers); !err.ok()) {
    PrintLine("Failed to save config (did you run with sudo?): " + err.text());
    return false;
  }
  CreateConfigDirs(answers);
  PrintLine(std::string("Configuration saved successfully at ") + kConfigPath);
  return true;
}

}  // namespace vorn
