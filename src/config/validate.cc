#include "config/validate.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "service/tls_files.h"

namespace vorn {

namespace {

constexpr char kWriteTestPrefix[] = ".vorn-connect-write-test-";
constexpr int kWriteTestAttempts = 10000;

// The PEM files for TLS with the API, parsed as the upload engine will use
// them, so that a broken file is named here and not by every upload.
void CheckTlsFiles(const Config& cfg, std::vector<std::string>* problems) {
  const std::pair<const char*, const std::string*> files[] = {
      {"ca_file", &cfg.ca_file},
      {"client_cert", &cfg.client_cert},
      {"client_key", &cfg.client_key}};
  bool absolute = true;
  for (const auto& [key, path] : files) {
    // The service runs in "/": a relative path would name another file.
    if (!IsBlank(*path) && (*path)[0] != '/') {
      problems->push_back(std::string(key) + " must be an absolute path");
      absolute = false;
    }
  }
  if (!absolute) return;
  if (!IsBlank(cfg.ca_file)) {
    if (Result<size_t> n = CheckPemCertificates(cfg.ca_file); !n.ok()) {
      problems->push_back("ca_file is not usable: " + n.error().text());
    }
  }
  if (IsBlank(cfg.client_cert) != IsBlank(cfg.client_key)) {
    problems->push_back("client_cert and client_key must be set together");
    return;
  }
  if (IsBlank(cfg.client_cert)) return;
  Result<size_t> cert = CheckPemCertificates(cfg.client_cert);
  if (!cert.ok()) {
    problems->push_back("client_cert is not usable: " + cert.error().text());
  }
  Error key = CheckPemPrivateKey(cfg.client_key);
  if (!key.ok()) problems->push_back("client_key is not usable: " + key.text());
  if (!cert.ok() || !key.ok()) return;
  Result<bool> match = KeyMatchesCertificate(cfg.client_cert, cfg.client_key);
  if (!match.ok()) {
    problems->push_back("client_key is not usable: " + match.error().text());
  } else if (!*match) {
    problems->push_back("client_key does not match client_cert");
  }
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

Error ValidateConfig(const Config& cfg) {
  std::vector<std::string> problems;
  if (IsBlank(cfg.api_key)) problems.push_back("api_key must not be empty");
  // The key travels in a header line, where a line break would end it (and
  // the engine refuses every such request), so each upload would fail.
  if (HasControlCharacter(cfg.api_key)) {
    problems.push_back("api_key must not contain control characters");
  }
  if (IsBlank(cfg.api_url)) {
    problems.push_back("api_url must not be empty");
  } else if (Result<std::string> url = NormalizeBaseUrl(cfg.api_url);
             !url.ok()) {
    problems.push_back(ApiUrlProblem(cfg.api_url, url.error()));
  }
  if (IsBlank(cfg.json_dir)) problems.push_back("json_dir must not be empty");
  if (!IsBlank(cfg.pdf_dir) && !IsBlank(cfg.json_dir) &&
      CleanPath(cfg.pdf_dir) == CleanPath(cfg.json_dir)) {
    problems.push_back("pdf_dir and json_dir must be different directories");
  }
  if (!IsBlank(cfg.quarantine_dir)) {
    std::string quarantine = CleanPath(cfg.quarantine_dir);
    if ((!IsBlank(cfg.pdf_dir) && quarantine == CleanPath(cfg.pdf_dir)) ||
        quarantine == CleanPath(cfg.json_dir)) {
      problems.push_back(
          "quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }
  // The journal's own writes in a watched directory would come back as
  // events, and its renames would look like incidents arriving.
  if (!IsBlank(cfg.state_dir)) {
    std::string state = CleanPath(cfg.state_dir);
    if ((!IsBlank(cfg.pdf_dir) && state == CleanPath(cfg.pdf_dir)) ||
        state == CleanPath(cfg.json_dir)) {
      problems.push_back(
          "state_dir must not be the same as pdf_dir or json_dir");
    }
  }
  const std::pair<const char*, const std::string*> dirs[] = {
      {"pdf_dir", &cfg.pdf_dir},
      {"json_dir", &cfg.json_dir},
      {"quarantine_dir", &cfg.quarantine_dir},
      {"state_dir", &cfg.state_dir}};
  for (const auto& [key, dir] : dirs) {
    if (IsBlank(*dir)) continue;
    // The service runs in "/", the operator anywhere: a relative path would
    // be made here and watched somewhere else.
    if ((*dir)[0] != '/') {
      problems.push_back(std::string(key) + " must be an absolute path");
      continue;
    }
    if (Error err = ValidateWritableDir(*dir); !err.ok()) {
      problems.push_back(std::string(key) + " is not writable: " + err.text());
    }
  }
  CheckTlsFiles(cfg, &problems);
  if (problems.empty()) return Error();
  std::string joined;
  for (const std::string& p : problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  return Error("invalid configuration: " + joined);
}

bool IsOnTmpfs(const std::string& path) {
  std::string p = CleanPath(path);
  while (true) {
    struct statfs fs;
    if (statfs(p.c_str(), &fs) == 0) return fs.f_type == TMPFS_MAGIC;
    if (errno != ENOENT || p == "/" || p == ".") return false;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p = ".";
    } else {
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
}

Error ValidateWritableDir(const std::string& path) {
  if (Error err = EnsureDir(path); !err.ok()) {
    return Error::Wrap("directory could not be created/found: ", err);
  }
  std::string base = path;
  if (base.empty() || base.back() != '/') base += '/';
  base += kWriteTestPrefix;
  // A fresh random name each time: concurrent checks of one directory never
  // meet, and an existing file is never opened.
  std::string name;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < kWriteTestAttempts; ++attempt) {
    name = base + std::to_string(RandomUint32());
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return Error::FromErrno("open", name, err);
  if (close(fd) != 0) {
    int close_err = errno;
    unlink(name.c_str());
    return Error::FromErrno("close", name, close_err);
  }
  if (unlink(name.c_str()) != 0) return Error::FromErrno("remove", name, errno);
  return Error();
}

}  // namespace vorn
