/*
 * Turns an address and key into a salted SHA-256 token, and checks a token later by computing it
 * again. The matcher tests the form first, decodes the salt from the leading digits and passes it
 * to the builder, so one digest layout serves both. No state outlives a call.
 */
#include "journal/credential_token.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace vorn {

bool IsCredentialToken(std::string_view t) {
  return t.size() == 32 + 1 + 64 && t[32] == '.' &&
         std::all_of(t.begin(), t.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string CredentialToken(std::string_view api_url, std::string_view api_key,
                            std::string_view salt) {
  char fresh[16];
  if (salt.empty()) {
    for (size_t i = 0; i < sizeof fresh; i += 4) {
      uint32_t r = RandomUint32();
      std::memcpy(fresh + i, &r, 4);
    }
    // fresh is declared outside the if because salt points into it until the return.
    salt = std::string_view(fresh, sizeof fresh);
  }
  Sha256 h;
  h.Update(salt);
  char len[8];
  // Most significant byte first: a 19-byte address gives seven zero bytes, then 0x13.
  for (int i = 0; i < 8; ++i) {
    len[i] = static_cast<char>(static_cast<uint64_t>(api_url.size()) >>
                               (56 - 8 * i));
  }
  h.Update(std::string_view(len, sizeof len));
  h.Update(api_url);
  h.Update(api_key);
  Sha256::Digest d = h.Final();
  return HexText(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()) +
         "." + HexText(d.data(), d.size());
}

bool CredentialMatches(std::string_view token, std::string_view api_url,
                       std::string_view api_key) {
  // The size check here keeps the loop's reads inside token.
  if (!IsCredentialToken(token)) return false;
  std::string salt;
  for (size_t i = 0; i < 32; i += 2) {
    unsigned byte = 0;
    std::from_chars(token.data() + i, token.data() + i + 2, byte, 16);
    salt.push_back(static_cast<char>(byte));
  }
  return CredentialToken(api_url, api_key, salt) == token;
}

}  // namespace vorn
