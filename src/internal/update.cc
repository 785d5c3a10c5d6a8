#include "internal/update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/globals.h"
#include "internal/helper.h"
#include "platform/process.h"
#include "platform/signature.h"

namespace vorn {

namespace {

// No build of the program comes near this; a larger download is not one.
constexpr size_t kMaxDownloadSize = size_t{256} << 20;
constexpr size_t kMaxSignatureFileSize = 4096;

// The whole file at path, refusing files larger than limit.
Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  std::string data;
  char buf[65536];
  Error err;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::FromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      err = Error(path + ": larger than " + std::to_string(limit) + " bytes");
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (err) return err;
  return data;
}

// curl -L -o <dest> <url>, its output discarded.
Error download(const std::string& url, const std::string& dest) {
  return RunProcess({"curl", "-L", "-o", dest, url}, ChildOutput::kDiscarded);
}

}  // namespace

std::string updateDownloadURL(const std::string& selector,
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

Error verifyDownload(const std::string& key_b64, const std::string& path,
                     const std::string& sig_path) {
  Result<Ed25519PublicKey> key = ParseEd25519PublicKey(key_b64);
  if (!key.ok()) return key.error();
  // Room for a wrong signature's size to show in the message.
  Result<std::string> sig = readFileLimited(sig_path, kMaxSignatureFileSize);
  if (!sig.ok()) return sig.error();
  Result<std::string> data = readFileLimited(path, kMaxDownloadSize);
  if (!data.ok()) return data.error();
  return VerifyEd25519(*key, *data, *sig);
}

void RunUpdate(const std::string& version) {
  const std::string selector = version.empty() ? "latest" : version;
  const std::string key = UpdatePublicKey();
  if (key.empty()) {
    // Installing an unchecked download as root is never an option.
    printf(
        "Update failed: this build has no release signing key to verify "
        "downloads with\n");
    return;
  }
  printf("Downloading version %s for architecture %s...\n", selector.c_str(),
         BuildArch());
  fflush(stdout);

  const std::string url = updateDownloadURL(selector, BuildArch());
  const std::string tmp = kUpdateTempPath;
  const std::string sig = kUpdateSignatureTempPath;
  if (Error err = download(url, tmp)) {
    printf("Download failed: %s\n", err.text().c_str());
    return;
  }
  if (Error err = download(url + ".sig", sig)) {
    // Without its signature the download is of no use; leave nothing behind.
    unlink(sig.c_str());
    unlink(tmp.c_str());
    printf("Download failed: signature: %s\n", err.text().c_str());
    return;
  }
  // curl exits 0 on an error page too; the signature tells a build from
  // anything else the registry might answer.
  Error verified = verifyDownload(key, tmp, sig);
  unlink(sig.c_str());
  if (verified) {
    unlink(tmp.c_str());
    printf("Update failed: downloaded file failed verification: %s\n",
           verified.text().c_str());
    return;
  }
  (void)chmod(tmp.c_str(), 0755);
  (void)rename(tmp.c_str(), kInstalledProgramPath);
  printf("Update successful. Restarting service...\n");
  fflush(stdout);
  RunSystemctl({"restart", kServiceName});
}

}  // namespace vorn
