// The credential token of a refused record: salted, and matched only by the
// key and address it was made from.
#include "journal/credential_token.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorn {
namespace {

TEST(CredentialTokenTest, SaltedAndMatchedOnlyByTheSameKeyAndAddress) {
  const std::string url = "https://api.example", key = "k";
  std::string t = CredentialToken(url, key);
  EXPECT_EQ(t.size(), 32u + 1 + 64);
  EXPECT_NE(t, CredentialToken(url, key));  // a fresh salt each time
  EXPECT_TRUE(CredentialMatches(t, url, key));
  // The length of the address is part of the digest: moving bytes between
  // address and key changes it.
  for (auto [u, k] : {std::pair<std::string, std::string>{url, "other"},
                      {"https://api.example/", key},
                      {"https://api.exampl", "ek"}}) {
    EXPECT_FALSE(CredentialMatches(t, u, k)) << u << " " << k;
  }
  std::string salt(16, '\x01');
  EXPECT_EQ(CredentialToken(url, key, salt), CredentialToken(url, key, salt));
  for (std::string bad : {std::string(""), t.substr(1), t + "0",
                          std::string(t).replace(32, 1, "-")}) {
    EXPECT_FALSE(CredentialMatches(bad, url, key)) << bad;
  }
}

}  // namespace
}  // namespace vorn
