// The credential token of a refused record: which API key and address got a
// refusal, kept without the key itself, so that a start under another key or
// address can tell and give the file a new round. Pure functions apart from
// the random salt; any thread.
#ifndef VORN_JOURNAL_CREDENTIAL_TOKEN_H_
#define VORN_JOURNAL_CREDENTIAL_TOKEN_H_

#include <string>
#include <string_view>

namespace vorn {

// The credential token a refused record keeps: "<salt>.<digest>", the salt
// (16 bytes) and SHA-256(salt, length of api_url as 8 bytes big-endian,
// api_url, api_key), both in lower-case hexadecimal. salt is 16 bytes, or
// empty for 16 fresh random bytes. The salt keeps equal keys from giving equal
// tokens.
std::string CredentialToken(std::string_view api_url, std::string_view api_key,
                            std::string_view salt = {});
// True when token was made from this api_url and api_key (with its own
// salt). A token that does not parse matches nothing.
bool CredentialMatches(std::string_view token, std::string_view api_url,
                       std::string_view api_key);
// True when t has the form of a token: 32 hexadecimal digits of salt, a dot
// and 64 of digest, lower case; the only bytes a token holds.
bool IsCredentialToken(std::string_view t);

}  // namespace vorn

#endif  // VORN_JOURNAL_CREDENTIAL_TOKEN_H_
