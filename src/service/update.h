// Self-update: download, verify and install a new build. Command-line thread.
//
// A build is served beside a signed build statement (its `.sig` file):
//
//   vorn-connect build statement 1
//   file vorn-connect-<arch>
//   version vX.Y.Z
//   sha256 <64 lower-case hex digits>
//   signature <base64 of the Ed25519 signature of the four lines above>
//
// Every line ends with "\n"; the signature covers the first four lines
// byte for byte, their line ends included. The statement binds the bytes
// to one architecture and one version, so a registry can serve neither a
// build for another board nor an older build in place of the latest.
#ifndef VORN_SERVICE_UPDATE_H_
#define VORN_SERVICE_UPDATE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// Action of `update`; an empty selector means "latest". Downloads the build
// and its statement with curl, installs the build only when the statement
// is signed with the release key and names this build, and restarts the
// service when one is installed. Prints its progress and failures on
// standard output; returns false after a failure line, a failed restart
// included.
bool RunUpdate(const std::string& version);

// The address of the build for a version selector and architecture name.
std::string UpdateDownloadUrl(const std::string& selector,
                              const std::string& arch);

// What a signed build statement says.
struct BuildStatement {
  std::string file;     // "vorn-connect-<arch>"
  std::string version;  // "vX.Y.Z"
  std::string sha256;   // lower-case hex
};

// What a download that is not what it should be looks like, for a message:
// "an empty file", or "an HTML page", "a text page" or "binary data", then
// " beginning " and its first bytes quoted printable ("..." when cut).
std::string DescribeDownload(std::string_view data);

// The statement in text once its signature by the key (the base64 body of
// an Ed25519 PEM public key) checks out.
Result<BuildStatement> ReadBuildStatement(const std::string& key_b64,
                                          const std::string& text);

// Whether a program of architecture arch, running version running, takes
// the build the statement describes for the selector it asked for: the
// file must be its own architecture's; an explicit selector must be the
// signed version exactly (that is how an operator goes back); "latest" must
// not be older than running.
Error CheckBuildStatement(const BuildStatement& statement,
                          const std::string& arch, const std::string& selector,
                          const std::string& running);

// Orders two versions of the form v1.2.3[-pre][+meta]: numbers compare as
// numbers (missing ones count as 0), a pre-release comes before its release
// and pre-releases compare as text, build metadata is ignored. Negative,
// zero or positive like strcmp. Both must satisfy IsReleaseVersion.
int CompareVersions(const std::string& a, const std::string& b);
bool IsReleaseVersion(const std::string& v);

// Checks the downloaded build at path against the statement at sig_path,
// for a program of architecture arch running version running that asked
// for selector (see CheckBuildStatement).
Error VerifyDownload(const std::string& key_b64, const std::string& path,
                     const std::string& sig_path, const std::string& selector,
                     const std::string& arch, const std::string& running);

// Makes the verified download at tmp the program at dest: mode 0755, its
// data on disk, then renamed over dest and the directory entry on disk.
// On failure tmp is removed and dest is as it was.
Error InstallDownload(const std::string& tmp, const std::string& dest);

}  // namespace vorn

#endif  // VORN_SERVICE_UPDATE_H_
