#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace vorn {
namespace {

std::string Hex(std::string_view data, size_t piece = 0) {
  Sha256 h;
  if (piece == 0) {
    h.Update(data);
  } else {
    for (size_t i = 0; i < data.size(); i += piece) {
      h.Update(data.substr(i, piece));
    }
  }
  Sha256::Digest d = h.Final();
  return HexText(d.data(), d.size());
}

// Bytes 0, 1, 2, ... (mod 251), so no block repeats another.
std::string Counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 251));
  return s;
}

TEST(Sha256Test, KnownDigestsAtEveryPaddingBoundary) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // One byte short of the length field's room, exactly at it, one block
      // less a byte, one block, one block and a byte, almost two blocks.
      {Counting(55),
       "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {Counting(56),
       "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {Counting(63),
       "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {Counting(64),
       "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {Counting(65),
       "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {Counting(119),
       "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.data), c.want) << c.data.size();
    // Fed in pieces that straddle the blocks, the same.
    EXPECT_EQ(Hex(c.data, 7), c.want) << c.data.size();
  }
}

}  // namespace
}  // namespace vorn
