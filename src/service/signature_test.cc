#include "service/signature.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace vorn {
namespace {

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Ed25519PublicKey KeyFromHex(const std::string& hex) {
  std::string raw = Unhex(hex);
  Ed25519PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

TEST(Base64Test, DecodesCanonicalTextAndRejectsTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9", false, ""},       // length
      {"Zm9v\n", false, ""},    // whitespace
      {"Z===", false, ""},      // too much padding
      {"Zg=a", false, ""},      // data after padding
      {"Zg==Zg==", false, ""},  // padding before the end
      {"Zh==", false, ""},      // non-zero leftover bits
      {"Zm-v", false, ""},      // URL alphabet
  };
  for (const Case& c : cases) {
    Result<std::string> r = DecodeBase64(c.in);
    EXPECT_EQ(r.ok(), c.ok) << "input: " << c.in;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.out) << "input: " << c.in;
    }
  }
}

TEST(Ed25519PublicKeyTest, ParsesOnlyEd25519SubjectPublicKeyInfo) {
  // RFC 8032 test 1 public key, wrapped as `openssl pkey -pubout` writes it.
  Result<Ed25519PublicKey> key = ParseEd25519PublicKey(
      "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPa"
      "piMlrwIaaPcHURo=");
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, KeyFromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa6232"
                             "5af021a68f707511a"));

  const char* bad[] = {
      "",
      "not base64!",
      // An X25519 key: same length, another algorithm.
      "MCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
      // Ed25519 header, one key byte missing.
      "MCkwBQYDK2VwAyAA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseEd25519PublicKey(text).ok()) << "input: " << text;
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
  const char* key;
  const char* message;
  const char* signature;
};
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519VerifyTest, AcceptsKnownSignatures) {
  for (const Vector& v : kVectors) {
    Error err =
        VerifyEd25519(KeyFromHex(v.key), Unhex(v.message), Unhex(v.signature));
    EXPECT_TRUE(err.ok()) << v.message << ": " << err.text();
  }
}

TEST(Ed25519VerifyTest, RejectsAnyChange) {
  const Vector& v = kVectors[1];
  const Ed25519PublicKey key = KeyFromHex(v.key);
  const std::string message = Unhex(v.message);
  const std::string signature = Unhex(v.signature);

  std::string flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_EQ(VerifyEd25519(key, message, flipped).text(),
            "signature does not match");
  EXPECT_EQ(VerifyEd25519(key, "\x73", signature).text(),
            "signature does not match");
  EXPECT_EQ(VerifyEd25519(key, message + "x", signature).text(),
            "signature does not match");
  EXPECT_EQ(
      VerifyEd25519(KeyFromHex(kVectors[0].key), message, signature).text(),
      "signature does not match");
  EXPECT_EQ(VerifyEd25519(key, message, signature.substr(0, 63)).text(),
            "signature is 63 bytes, not 64");
  EXPECT_EQ(VerifyEd25519(key, message, "").text(),
            "signature is 0 bytes, not 64");
  EXPECT_EQ(VerifyEd25519(key, message, signature + "\n").text(),
            "signature is 65 bytes, not 64");
}

TEST(Sha256Test, DigestsWholeFilesAcrossReadChunks) {
  struct Case {
    std::string name, data, hex;
  };
  const Case cases[] = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read: the chunks must all be hashed, in order.
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(c.data.data(), 1, c.data.size(), f);
    fflush(f);
    rewind(f);
    Result<std::string> got = Sha256Hex(fileno(f), "f");
    fclose(f);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.hex) << c.name;
  }
  EXPECT_EQ(Sha256Hex(-1, "/no/file").error().text(),
            "read /no/file: bad file descriptor");
}

}  // namespace
}  // namespace vorn
