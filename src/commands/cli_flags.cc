/*
 * Turns a command's words into one optional string per flag plus the positional words. ParseFlags
 * walks the words once and passes each value through SetFlag, which checks and stores it; the
 * first error ends the walk. A slot in values belongs to the flag at the same index in the node's
 * flags, so Changed and HelpRequested need the node the words were parsed for. ConsumesNext judges
 * a single word without a parse.
 */
#include "commands/cli_flags.h"

#include "base/text.h"
#include "commands/cli_text.h"

namespace vorn::cli {

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand != '\0') {
    return std::string("-") + f.shorthand + ", --" + std::string(f.name);
  }
  return "--" + std::string(f.name);
}

// Stores value for flag i, or returns the error for a value its type rejects.
std::string SetFlag(const Node& n, size_t i, std::string_view value,
                    FlagValues* v) {
  const Flag& f = n.flags[i];
  if (f.is_bool) {
    std::optional<bool> b = ParseBool(value);
    if (!b) {
      return "invalid argument " + QuoteString(value) + " for " +
             QuoteString(FlagDisplayName(f)) +
             " flag: strconv.ParseBool: parsing " + QuoteString(value) +
             ": invalid syntax";
    }
    // Booleans are stored in one spelling, so T and 1 both become true, the text HelpRequested
    // compares with.
    v->values[i] = *b ? "true" : "false";
  } else {
    v->values[i] = std::string(value);
  }
  return "";
}

// An unknown name gives false, so ConsumesNext takes an unknown long flag to need the next word.
bool LongTakesNoValue(const Node& n, std::string_view name) {
  const Flag* f = LookupFlag(n, name);
  return f != nullptr && f->is_bool;
}

bool ShortTakesNoValue(const Node& n, std::string_view letters) {
  if (letters.empty()) return false;
  const Flag* f = LookupShorthand(n, letters[0]);
  return f != nullptr && f->is_bool;
}

}  // namespace

bool FlagValues::Changed(const Node& n, std::string_view name) const {
  for (size_t i = 0; i < n.flags.size(); ++i) {
    if (n.flags[i].name == name) return values[i].has_value();
  }
  return false;
}

FlagValues ParseFlags(const Node& n, const std::vector<std::string>& args) {
  FlagValues v;
  v.values.resize(n.flags.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone - are positional; the size test also keeps s[1] in range below.
    if (s.size() < 2 || s[0] != '-') {
      v.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        v.positional.insert(v.positional.end(), args.begin() + i + 1,
                            args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      if (name[0] == '-' || name[0] == '=') {
        v.error = "bad flag syntax: " + s;
        return v;
      }
      // Only the first = splits, so --output=a=b gives output the value a=b.
      size_t eq = name.find('=');
      std::string_view flag_name = name.substr(0, eq);
      const Flag* f = LookupFlag(n, flag_name);
      if (f == nullptr) {
        v.error = "unknown flag: --" + std::string(flag_name);
        return v;
      }
      std::string value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
      } else if (f->is_bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is the value even if it starts with a dash, and ++i keeps the loop from
        // reading it again.
        value = args[++i];
      } else {
        v.error = "flag needs an argument: " + s;
        return v;
      }
      v.error = SetFlag(n, FlagIndex(n, f), value, &v);
      if (!v.error.empty()) return v;
      continue;
    }
    // One or more one-letter flags in one word.
    std::string_view shorthands = std::string_view(s).substr(1);
    // Each turn takes one flag off the front: in -vofile the boolean v leaves ofile, then o takes
    // file and ends the loop.
    while (!shorthands.empty()) {
      char c = shorthands[0];
      const Flag* f = LookupShorthand(n, c);
      if (f == nullptr) {
        v.error = "unknown shorthand flag: " +
                  QuoteRune(static_cast<unsigned char>(c)) + " in -" +
                  std::string(shorthands);
        return v;
      }
      std::string value;
      std::string_view rest = shorthands.substr(1);
      // An = separates only with text behind it; in -v= it is left over as the next letter and
      // rejected.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        rest = {};
      } else if (f->is_bool) {
        value = "true";
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        rest = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        v.error = "flag needs an argument: " +
                  QuoteRune(static_cast<unsigned char>(c)) + " in -" +
                  std::string(shorthands);
        return v;
      }
      v.error = SetFlag(n, FlagIndex(n, f), value, &v);
      if (!v.error.empty()) return v;
      shorthands = rest;
    }
  }
  return v;
}

// An unset slot does not equal true, so neither a missing --help nor --help=false asks for help.
bool HelpRequested(const Node& n, const FlagValues& v) {
  for (size_t i = 0; i < n.flags.size(); ++i) {
    if (n.flags[i].name == "help") return v.values[i] == "true";
  }
  return false;
}

bool ConsumesNext(const Node& n, std::string_view s) {
  if (Contains(s, '=')) return false;
  if (HasPrefix(s, "--") && !LongTakesNoValue(n, s.substr(2))) return true;
  // A longer word such as -ofile carries its own value.
  return s.size() == 2 && s[0] == '-' && !ShortTakesNoValue(n, s.substr(1));
}

}  // namespace vorn::cli
