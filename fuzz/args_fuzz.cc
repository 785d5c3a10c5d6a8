// libFuzzer target for the command table: the input, split on NUL bytes, is
// the argument list. Resolves in-process (help, errors, completion callback)
// without running any action, and checks the outcome's basic shape.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "commands/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(word);
  if (args.size() > 64) return 0;

  vorn::cli::Outcome o = vorn::cli::Resolve(vorn::rootCmd, args);
  // A usage error says so on standard error and runs nothing; an action
  // runs only after a clean parse.
  if (o.status != 0 && o.status != 1) abort();
  if (o.status == 1 && (o.err.empty() || o.action != nullptr)) abort();
  if (o.action != nullptr && (!o.out.empty() || !o.err.empty())) abort();
  if (o.action == nullptr && !o.assignments.empty()) abort();
  return 0;
}
