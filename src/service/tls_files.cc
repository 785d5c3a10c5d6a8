#include "service/tls_files.h"

#include <sys/stat.h>

#include <memory>

#include "base/files.h"
#include "service/crypto_lib.h"

namespace vorn {

namespace {

// Refuses a passphrase: the daemon has no one to ask, and OpenSSL's default
// would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

struct Freed {
  const CryptoLib* lib;
  void operator()(BIO* b) const { lib->bio_free(b); }
  void operator()(EVP_PKEY* k) const { lib->pkey_free(k); }
};

// The certificates and CRLs of a PEM text, as OpenSSL's store loading reads
// them; released with the object.
class PemInfos {
 public:
  PemInfos(const CryptoLib* lib, const std::string& text) : lib_(lib) {
    lib_->err_clear_error();
    std::unique_ptr<BIO, Freed> bio(
        lib_->bio_new_mem_buf(text.data(), static_cast<int>(text.size())),
        Freed{lib_});
    if (bio) {
      stack_ = lib_->pem_x509_info_read_bio(bio.get(), nullptr, NoPassphrase,
                                            nullptr);
    }
    lib_->err_clear_error();
  }
  ~PemInfos() {
    if (stack_ == nullptr) return;
    for (int i = 0; i < Count(); ++i) lib_->x509_info_free(At(i));
    lib_->stack_free(Raw());
  }
  PemInfos(const PemInfos&) = delete;
  PemInfos& operator=(const PemInfos&) = delete;

  // False when a block did not parse.
  bool parsed() const { return stack_ != nullptr; }
  int Count() const { return stack_ == nullptr ? 0 : lib_->stack_num(Raw()); }
  X509_INFO* At(int i) const {
    return static_cast<X509_INFO*>(lib_->stack_value(Raw(), i));
  }
  // The first certificate, or nullptr.
  X509* First() const {
    for (int i = 0; i < Count(); ++i) {
      if (At(i)->x509 != nullptr) return At(i)->x509;
    }
    return nullptr;
  }
  size_t Certificates() const {
    size_t n = 0;
    for (int i = 0; i < Count(); ++i) n += At(i)->x509 != nullptr ? 1 : 0;
    return n;
  }

 private:
  OPENSSL_STACK* Raw() const {
    return reinterpret_cast<OPENSSL_STACK*>(stack_);
  }

  const CryptoLib* lib_;
  STACK_OF(X509_INFO) * stack_ = nullptr;
};

Result<std::unique_ptr<EVP_PKEY, Freed>> ParseKey(const CryptoLib* lib,
                                                  const std::string& path) {
  Result<std::string> text = ReadPemFile(path);
  if (!text.ok()) return text.error();
  if (text->find("-----BEGIN ENCRYPTED PRIVATE KEY-----") !=
          std::string::npos ||
      text->find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return Error(path +
                 " holds an encrypted private key (give it without a "
                 "passphrase)");
  }
  lib->err_clear_error();
  std::unique_ptr<BIO, Freed> bio(
      lib->bio_new_mem_buf(text->data(), static_cast<int>(text->size())),
      Freed{lib});
  EVP_PKEY* key = nullptr;
  if (bio) {
    key = lib->pem_read_bio_private_key(bio.get(), nullptr, NoPassphrase,
                                        nullptr);
  }
  lib->err_clear_error();
  if (key == nullptr) return Error(path + " holds no PEM private key");
  return std::unique_ptr<EVP_PKEY, Freed>(key, Freed{lib});
}

}  // namespace

Result<std::string> ReadPemFile(const std::string& path) {
  struct stat st;
  Result<UniqueFd> fd = OpenRegular(path, /*follow_links=*/true, &st);
  if (!fd.ok()) return fd.error();
  if (st.st_size > static_cast<off_t>(kMaxPemFileSize)) {
    return Error("read " + path + ": too large for a PEM file");
  }
  std::string text;
  if (Error err = ReadAll(fd->get(), path, &text); !err.ok()) return err;
  if (text.size() > kMaxPemFileSize) {
    return Error("read " + path + ": too large for a PEM file");
  }
  return text;
}

Result<size_t> CheckPemCertificates(const std::string& path) {
  Result<std::string> text = ReadPemFile(path);
  if (!text.ok()) return text.error();
  Result<const CryptoLib*> lib = LoadCryptoLib();
  if (!lib.ok()) return lib.error();
  PemInfos infos(*lib, *text);
  if (!infos.parsed())
    return Error("a PEM block of " + path + " does not parse");
  size_t n = infos.Certificates();
  if (n == 0) return Error(path + " holds no PEM certificate");
  return n;
}

Error CheckPemPrivateKey(const std::string& path) {
  Result<const CryptoLib*> lib = LoadCryptoLib();
  if (!lib.ok()) return lib.error();
  auto key = ParseKey(*lib, path);
  return key.ok() ? Error() : key.error();
}

Result<bool> KeyMatchesCertificate(const std::string& cert_path,
                                   const std::string& key_path) {
  Result<std::string> text = ReadPemFile(cert_path);
  if (!text.ok()) return text.error();
  Result<const CryptoLib*> lib = LoadCryptoLib();
  if (!lib.ok()) return lib.error();
  PemInfos infos(*lib, *text);
  X509* cert = infos.First();
  if (cert == nullptr) return Error(cert_path + " holds no PEM certificate");
  auto key = ParseKey(*lib, key_path);
  if (!key.ok()) return key.error();
  bool match = (*lib)->x509_check_private_key(cert, key->get()) == 1;
  (*lib)->err_clear_error();
  return match;
}

}  // namespace vorn
