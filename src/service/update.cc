#include "service/update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/globals.h"
#include "base/text.h"
#include "service/install.h"
#include "service/process.h"
#include "service/signature.h"

namespace vorn {

namespace {

constexpr size_t kMaxSignatureFileSize = 4096;
// How much of a download that is not what it should be a message shows.
constexpr size_t kShownDownloadBytes = 60;
constexpr char kStatementHeader[] = "vorn-connect build statement 1";

// The whole file at path, refusing files larger than limit.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > limit) {
      return Error(path + ": larger than " + std::to_string(limit) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// curl -L -o <dest> <url>, its output discarded.
Error Download(const std::string& url, const std::string& dest) {
  return RunProcess({"curl", "-L", "-o", dest, url}, ChildOutput::kDiscarded);
}

// The lines of text, which must each end in "\n".
bool SplitLines(const std::string& text, std::vector<std::string>* lines) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    lines->push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return true;
}

// "key value" -> value, or false when line is not of that key.
bool Field(const std::string& line, const std::string& key,
           std::string* value) {
  if (line.size() <= key.size() + 1 || line.compare(0, key.size(), key) != 0 ||
      line[key.size()] != ' ') {
    return false;
  }
  *value = line.substr(key.size() + 1);
  return true;
}

bool IsLowerHex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// v1.2.3-rc.1+meta -> numbers {"1","2","3"}, pre "rc.1".
struct VersionParts {
  std::vector<std::string> numbers;
  std::string pre;
};

VersionParts SplitVersion(const std::string& v) {
  VersionParts parts;
  std::string core = v.substr(1);
  core.resize(std::min(core.find('+'), core.size()));
  size_t dash = core.find('-');
  if (dash != std::string::npos) {
    parts.pre = core.substr(dash + 1);
    core.resize(dash);
  }
  size_t pos = 0;
  for (;;) {
    size_t dot = core.find('.', pos);
    std::string n =
        core.substr(pos, dot == std::string::npos ? dot : dot - pos);
    n.erase(0, std::min(n.find_first_not_of('0'), n.size()));
    parts.numbers.push_back(n);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts;
}

// Digit strings without leading zeros, of any length.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool IsTextByte(unsigned char c) {
  return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\n' || c == '\r');
}

}  // namespace

std::string DescribeDownload(std::string_view data) {
  if (data.empty()) return "an empty file";
  bool text = true;
  for (size_t i = 0; i < data.size() && text;) {
    char32_t r;
    if (static_cast<unsigned char>(data[i]) >= 0x80) {
      size_t n = DecodeUtf8(data, i, &r);
      text = n != 0;
      i += n;
    } else {
      text = IsTextByte(static_cast<unsigned char>(data[i++]));
    }
  }
  std::string_view start = TrimSpace(data);
  const char* kind = !text                                 ? "binary data"
                     : (!start.empty() && start[0] == '<') ? "an HTML page"
                                                           : "a text page";
  std::string shown =
      QuoteString(data.substr(0, std::min(data.size(), kShownDownloadBytes)));
  if (data.size() > kShownDownloadBytes) shown += "...";
  return std::string(kind) + " beginning " + shown;
}

bool IsReleaseVersion(const std::string& v) {
  // v, then numbers joined by dots, then optionally [-+] and a word of
  // letters, digits, dots and dashes (what scripts/release accepts).
  size_t i = 0;
  if (v.size() < 2 || v[i++] != 'v') return false;
  for (;;) {
    if (i >= v.size() || !IsDigit(v[i])) return false;
    while (i < v.size() && IsDigit(v[i])) ++i;
    if (i < v.size() && v[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  ++i;
  if (i == v.size() || v[i] == '.' || v[i] == '-') return false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int CompareVersions(const std::string& a, const std::string& b) {
  VersionParts x = SplitVersion(a), y = SplitVersion(b);
  size_t n = std::max(x.numbers.size(), y.numbers.size());
  x.numbers.resize(n);
  y.numbers.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareNumbers(x.numbers[i], y.numbers[i])) return c;
  }
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
  int c = x.pre.compare(y.pre);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string UpdateDownloadUrl(const std::string& selector,
                              const std::string& arch) {
  // curl expands [a-z] and {a,b} in an address into many downloads; an
  // operator's selector names one build, so those bytes are sent escaped.
  std::string escaped;
  for (char c : selector) {
    if (c == '[' || c == ']' || c == '{' || c == '}') {
      static const char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      escaped += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      escaped += c;
    }
  }
  return UpdatePackageURL() + "/" + escaped + "/vorn-connect-" + arch;
}

Result<BuildStatement> ReadBuildStatement(const std::string& key_b64,
                                          const std::string& text) {
  Result<Ed25519PublicKey> key = ParseEd25519PublicKey(key_b64);
  if (!key.ok()) return key.error();
  std::vector<std::string> lines;
  BuildStatement st;
  std::string sig_b64;
  // An error page or a bare signature of an older release lands here too.
  if (!SplitLines(text, &lines) || lines.size() != 5 ||
      lines[0] != kStatementHeader || !Field(lines[1], "file", &st.file) ||
      !Field(lines[2], "version", &st.version) ||
      !Field(lines[3], "sha256", &st.sha256) ||
      !Field(lines[4], "signature", &sig_b64)) {
    return Error("not a signed build statement but " + DescribeDownload(text));
  }
  Result<std::string> sig = DecodeBase64(sig_b64);
  if (!sig.ok()) return Error::Wrap("signature: ", sig.error());
  const std::string statement =
      text.substr(0, text.size() - lines[4].size() - 1);
  if (Error err = VerifyEd25519(*key, statement, *sig); !err.ok()) return err;
  // Signed, so these hold unless the signer wrote nonsense; they are
  // checked all the same before anything relies on them.
  if (!IsLowerHex(st.sha256, 64)) {
    return Error("signed statement has a malformed sha256");
  }
  return st;
}

Error CheckBuildStatement(const BuildStatement& st, const std::string& arch,
                          const std::string& selector,
                          const std::string& running) {
  const std::string want = std::string("vorn-connect-") + arch;
  if (st.file != want) {
    return Error("signed for " + st.file + ", not " + want);
  }
  if (!IsReleaseVersion(st.version)) {
    return Error("signed version \"" + st.version +
                 "\" is not of the form vX.Y.Z");
  }
  if (selector != "latest") {
    if (st.version != selector) {
      return Error("signed for version " + st.version + ", not the requested " +
                   selector);
    }
    return Error();
  }
  // A program whose own version does not parse cannot tell older from
  // newer; it takes what the registry names latest.
  if (IsReleaseVersion(running) && CompareVersions(st.version, running) < 0) {
    return Error("signed version " + st.version +
                 " is older than the running " + running +
                 " (name it with --version to go back)");
  }
  return Error();
}

Error VerifyDownload(const std::string& key_b64, const std::string& path,
                     const std::string& sig_path, const std::string& selector,
                     const std::string& arch, const std::string& running) {
  Result<std::string> text = ReadFileLimited(sig_path, kMaxSignatureFileSize);
  if (!text.ok()) return text.error();
  Result<BuildStatement> st = ReadBuildStatement(key_b64, *text);
  if (!st.ok()) return st.error();
  if (Error err = CheckBuildStatement(*st, arch, selector, running);
      !err.ok()) {
    return err;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  Result<std::string> digest = Sha256Hex(fd.get(), path);
  if (!digest.ok()) return digest.error();
  if (*digest != st->sha256) {
    return Error("SHA-256 of the file is not the signed one");
  }
  return Error();
}

Error InstallDownload(const std::string& tmp, const std::string& dest) {
  Error err;
  {
    UniqueFd fd(open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      err = Error::FromErrno("open", tmp, errno);
    } else if (fchmod(fd.get(), 0755) != 0) {
      err = Error::FromErrno("chmod", tmp, errno);
    } else if (fsync(fd.get()) != 0) {
      // Without this a power cut after the rename can leave a short program.
      err = Error::FromErrno("fsync", tmp, errno);
    }
  }
  if (err.ok() && rename(tmp.c_str(), dest.c_str()) != 0) {
    err = Error::FromErrno("rename", tmp + " " + dest, errno);
  }
  if (!err.ok()) {
    unlink(tmp.c_str());
    return err;
  }
  // The new program is in place from here on; a failure to make the
  // directory entry durable cannot be undone, and the next restart runs the
  // new build either way, so it is not reported.
  const std::string dir = dest.substr(0, dest.rfind('/') + 1);
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)fsync(dfd.get());
  return Error();
}

bool RunUpdate(const std::string& version) {
  const std::string selector = version.empty() ? "latest" : version;
  const std::string key = UpdatePublicKey();
  if (key.empty()) {
    // Installing an unchecked download as root is never an option.
    printf(
        "Update failed: this build has no release signing key to verify "
        "downloads with\n");
    return false;
  }
  printf("Downloading version %s for architecture %s...\n", selector.c_str(),
         BuildArch());
  fflush(stdout);

  const std::string url = UpdateDownloadUrl(selector, BuildArch());
  const std::string tmp = kUpdateTempPath;
  const std::string sig = kUpdateSignatureTempPath;
  if (Error err = Download(url, tmp); !err.ok()) {
    printf("Download failed: %s\n", err.text().c_str());
    return false;
  }
  if (Error err = Download(url + ".sig", sig); !err.ok()) {
    // Without its statement the download is of no use; leave nothing behind.
    unlink(sig.c_str());
    unlink(tmp.c_str());
    printf("Download failed: signature: %s\n", err.text().c_str());
    return false;
  }
  // curl exits 0 on an error page too; the signed statement tells a build
  // meant for this board from anything else the registry might answer.
  Error verified =
      VerifyDownload(key, tmp, sig, selector, BuildArch(), Version());
  unlink(sig.c_str());
  if (!verified.ok()) {
    unlink(tmp.c_str());
    printf("Update failed: downloaded file failed verification: %s\n",
           verified.text().c_str());
    return false;
  }
  if (Error err = InstallDownload(tmp, kInstalledProgramPath); !err.ok()) {
    printf("Update failed: install: %s\n", err.text().c_str());
    return false;
  }
  // Without a unit there is nothing to restart: whoever starts the program
  // next starts the new build.
  struct stat unit;
  if (stat(kUnitFilePath, &unit) != 0 && errno == ENOENT) {
    printf(
        "Update successful. No service is installed; the new program runs at "
        "its next start.\n");
    return true;
  }
  printf("Update successful. Restarting service...\n");
  fflush(stdout);
  if (Error err = RunSystemctl({"restart", kServiceName}); !err.ok()) {
    printf(
        "Restart failed: systemctl restart %s: %s; the new program is "
        "installed and runs at the service's next start (see vorn-connect "
        "logs)\n",
        kServiceName, err.text().c_str());
    return false;
  }
  return true;
}

}  // namespace vorn
