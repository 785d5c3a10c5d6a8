// The configuration record and its file: reading and decoding it (with the
// API address normalised), and writing it back in its fixed layout. Called
// from the command line and from the daemon's start-up, on one thread.
#ifndef VORN_CONFIG_CONFIG_FILE_H_
#define VORN_CONFIG_CONFIG_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

// Plain value record; the field order is also the key order of the file.
struct Config {
  std::string api_key;
  std::string api_url;
  std::string pdf_dir;
  std::string json_dir;
  std::string quarantine_dir;
  // Where the daemon keeps its delivery journal; "" keeps no journal, and
  // the file then has only the five members above. Defaulted so that a
  // record written out as five values is complete.
  std::string state_dir = {};
  // For an https API: a PEM bundle trusted instead of the system's roots,
  // and a client certificate with its private key (PEM) for servers that
  // ask for one; "" = none. Each is written to the file only when set.
  std::string ca_file = {};
  std::string client_cert = {};
  std::string client_key = {};
  bool operator==(const Config&) const = default;
};

// What a reading of the file saw beyond the record, for the commands that
// must not let a mistake in it pass unnoticed.
struct ConfigFileFindings {
  // The file was read but its text, not blank, did not decode whole
  // (syntax error, a top-level value that is not an object, a member of the
  // wrong type), or the path names no regular file (a directory, a FIFO, a
  // link to /dev/zero): rewriting it from the record would lose something.
  bool incomplete = false;
  // Members that match no field, each once, in file order.
  std::vector<std::string> unknown;
  // api_url as the file holds it, set once the whole file decoded: from
  // then on, a failure of the load concerns the address alone.
  std::optional<std::string> api_url_as_written;
};

// Reads /etc/halvex-vorn-connect.json into *cfg and normalises its API
// address. *cfg always holds what was read, also on failure: nothing after a
// read, syntax or top-level type error; every well-typed member after a
// member type error; every value as stored (api_url not normalised) when the
// address is unacceptable.
// When found is given, it tells what else the reading saw.
Error LoadConfig(Config* cfg, ConfigFileFindings* found = nullptr);
// The same for the file at path (tests use their own files).
Error LoadConfigFrom(const std::string& path, Config* cfg,
                     ConfigFileFindings* found = nullptr);
// Decodes the text of a configuration file into *cfg, which starts empty.
// Keys match a field exactly, else regardless of ASCII letter case; later
// members win; null leaves a field alone; other non-string values are
// skipped and the first of them is reported once the whole object is read.
// Keys that match no field are added to *unknown (when given) once each.
Error DecodeConfig(std::string_view text, Config* cfg,
                   std::vector<std::string>* unknown = nullptr);
// The field key that a member matching none most probably meant
// ("state-dir", "quarantine", "jsondir", "api_ky"), or "" when none is
// close enough to name.
std::string ProbableConfigKey(std::string_view key);
// "unknown member \"state-dir\" (did you mean \"state_dir\"?)", or without
// the question when no field is close.
std::string DescribeUnknownMember(std::string_view key);
// On success replaces cfg->api_url by its normalised form.
Error NormalizeConfig(Config* cfg);
// "scheme://host[:port]" or an error. Besides the parser's faults it
// refuses a port outside 1 to 65535 and an IPv6 zone ("[fe80::1%25eth0]").
Result<std::string> NormalizeBaseUrl(std::string_view raw);
// What normalising raw drops that an operator may have meant to be used,
// in this order: "user information" (never its text, which may hold a
// password), "path \"/some/path\"", "query ..." and "fragment ...". Empty
// when nothing but a final "/" is dropped, or when raw does not parse.
std::vector<std::string> IgnoredApiUrlParts(std::string_view raw);
// validate's text for an api_url that NormalizeBaseUrl refused with why:
// "api_url is invalid: <why>", or for an address written without its
// scheme "api_url needs a scheme, e.g. https://<the address>" (or
// https://10.0.0.5:8443 when the address is no good with one either).
std::string ApiUrlProblem(std::string_view raw, const Error& why);

// The file's text: the five keys in fixed order, then state_dir, ca_file,
// client_cert and client_key, each only when it is not empty; two-space
// indentation, no final line feed.
Result<std::string> EncodeConfigFile(const Config& cfg);
// Saves cfg to /etc/halvex-vorn-connect.json. The old file is replaced in
// one step (temporary file, flush, rename), so an interruption never leaves
// a damaged file; an existing file keeps its mode and owner, a new one is
// created 0600 (less the umask). Errors name the configuration path.
Error PersistConfig(Config cfg);
// The same for another path (tests).
Error PersistConfigTo(const std::string& path, const Config& cfg);

}  // namespace vorn

#endif  // VORN_CONFIG_CONFIG_FILE_H_
