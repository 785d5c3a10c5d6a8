// SHA-256 (FIPS 180-4), for the few short digests the daemon keeps, such as
// the credential token of the delivery journal. The program does not link
// libcrypto (only `update` loads it), so the daemon has its own. No shared
// state; any thread may call.
#ifndef VORN_BASE_SHA256_H_
#define VORN_BASE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void Update(std::string_view data);
  // The digest of everything given to Update; the object is spent.
  Digest Final();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace vorn

#endif  // VORN_BASE_SHA256_H_
