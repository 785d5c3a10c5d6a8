// Process-wide fixed values: the files the program owns, its durations and
// its build identity. The durations are the program's defaults: RunDaemon
// reads them once at start and passes them on (the test build that shortens
// them sets them before); tests pass their durations to the parts they
// build.
#ifndef VORN_BASE_GLOBALS_H_
#define VORN_BASE_GLOBALS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {

inline constexpr char kProgramName[] = "vorn-connect";
inline constexpr char kConfigPath[] = "/etc/halvex-vorn-connect.json";
inline constexpr char kServiceName[] = "vorn-connect.service";
inline constexpr char kUnitFilePath[] =
    "/etc/systemd/system/vorn-connect.service";
// The drop-in `install` writes beside the unit; the operator's own
// override.conf sorts after it and wins.
inline constexpr char kDropInDirPath[] =
    "/etc/systemd/system/vorn-connect.service.d";
inline constexpr char kDropInPath[] =
    "/etc/systemd/system/vorn-connect.service.d/10-vorn-connect.conf";
// Where a daemon keeps the lock files that claim its watched directories.
inline constexpr char kRunDirPath[] = "/run/vorn-connect";
inline constexpr char kInstalledProgramPath[] = "/usr/local/bin/vorn-connect";
// The API's endpoints, appended to api_url (the second name's spelling is
// the one the API serves).
inline constexpr char kJsonEndpoint[] = "/api/incident/generic";
inline constexpr char kPdfEndpoint[] = "/api/inicdent/pdf";
inline constexpr char kUpdateTempPath[] = "/usr/local/bin/vorn-connect.tmp";
inline constexpr char kUpdateSignatureTempPath[] =
    "/usr/local/bin/vorn-connect.tmp.sig";

// Quiet time a file needs before it is uploaded.
extern std::chrono::nanoseconds debounce_duration;  // 2 s
// Pause after the first failed upload attempt; doubles after each failure.
extern std::chrono::nanoseconds upload_initial_delay;  // 1 s
// Limits on one upload's HTTP exchange: upload_timeout to connect (TLS
// included), for a stall (no byte moved either way), and for the answer once
// the body has left; a body that keeps moving may take upload_timeout plus
// its size at upload_min_rate bytes per second in all.
extern std::chrono::nanoseconds upload_timeout;  // 30 s
extern int64_t upload_min_rate;                  // 4096 bytes/s
// With a journal, a file given up after a transient failure gets a new round
// of attempts after round_first_pause, then after twice that, and so on up to
// round_max_pause, until round_span after it was first given up.
extern std::chrono::nanoseconds round_first_pause;  // 1 min
extern std::chrono::nanoseconds round_max_pause;    // 1 h
extern std::chrono::nanoseconds round_span;         // 7 days
// Shortest time between two writes of the status file.
extern std::chrono::nanoseconds status_interval;  // 1 s

// The build's version string ("v0.0.7"), operating system ("linux") and the
// architecture name the package registry uses ("amd64", "arm64", "arm").
const char* Version();
const char* BuildOS();
const char* BuildArch();
// Scheme and host of the package registry followed by the package path.
std::string UpdatePackageURL();
// The release signing key `update` checks downloads against: the base64 body
// of an Ed25519 public key in PEM form, or "" when the build has none, in
// which case `update` refuses to install anything. (update_key.cc)
const char* UpdatePublicKey();

}  // namespace vorn

#endif  // VORN_BASE_GLOBALS_H_
