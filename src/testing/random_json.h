// Random valid JSON texts for tests (header-only, linked into vorn_tests
// only): values of every kind, nested a few levels, written with varied
// white space, escapes and number spellings. Deterministic per seed.
#ifndef VORN_TESTING_RANDOM_JSON_H_
#define VORN_TESTING_RANDOM_JSON_H_

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

// Builds a JSON text by recursive descent, appending to one string while a seeded generator
// decides each step. Value picks a kind and calls Object for objects; Object calls Key for each
// name and then Value, or writes an array of objects itself when the name is a listed one. Names
// are drawn independently, so an object may hold the same name twice. Every draw advances the
// shared generator, so a second call on the same object gives a different text.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}
  // Member names are drawn from keys three times in four.
  // Members named in lists mostly hold arrays of objects.
  RandomJson(uint32_t seed, std::vector<std::string> keys,
             std::vector<std::string> lists = {})
      : rng_(seed), keys_(std::move(keys)), lists_(std::move(lists)) {}

  std::string Document() {
    std::string out;
    Value(&out, 0);
    return out;
  }
  // A document whose top level is an object.
  std::string ObjectDocument() {
    std::string out;
    Object(&out, 0);
    return out;
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1. The standard does not fix the distribution's
  // algorithm, so a seed may give other texts with another standard library.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  void Space(std::string* out) {
    static const char* const kSpaces[] = {"", "", " ", "\n", "\t", "\r\n  "};
    *out += kSpaces[Pick(6)];
  }
  // Writes a member name; true when it is one of lists_.
  bool Key(std::string* out) {
    // The test for empty keys_ comes first, so that Pick below is never called with 0.
    if (keys_.empty() || Pick(4) == 0) {
      String(out);
      return false;
    }
    // Written without escaping, so keys must hold no quotes, backslashes or control characters. A
    // name in lists_ has an effect only if it is in keys_ too.
    const std::string& key = keys_[Pick(static_cast<int>(keys_.size()))];
    *out += '"' + key + '"';
    for (const std::string& l : lists_) {
      if (l == key) return true;
    }
    return false;
  }
  void String(std::string* out) {
    // Each piece is a whole escape or a whole UTF-8 sequence, the surrogate pair included, so any
    // joining of them is valid. Pick(20) must match the number of pieces.
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\n",
                                          "\\t",
                                          "\\u0041",
                                          "\\u00e9",
                                          "\\u20AC",
                                          "\\ud83d\\ude00",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "<",
                                          "&",
                                          "\\u2028",
                                          "\\u0000",
                                          "k"};
    *out += '"';
    for (int n = Pick(6); n > 0; --n) *out += kPieces[Pick(20)];
    *out += '"';
  }
  // The integer part is "0" or starts with 1 to 9, as JSON allows no leading zeros; "-0.507E+12"
  // is one possible result. Exponents stop at 299, so the largest value stays below 1e305 and fits
  // a double.
  void Number(std::string* out) {
    if (Pick(2)) *out += '-';
    *out += Pick(4) == 0 ? "0" : std::to_string(1 + Pick(999999));
    if (Pick(2)) *out += "." + std::to_string(Pick(100000));
    if (Pick(3) == 0) {
      *out += Pick(2) ? "e" : "E";
      static const char* const kSigns[] = {"", "+", "-"};
      *out += kSigns[Pick(3)];
      *out += std::to_string(Pick(300));
    }
  }
  void Value(std::string* out, int depth) {
    // Kinds 0 to 4 are scalars, with numbers twice as likely; 5 is an array and 6 an object.
    // Beyond depth 6 only scalars are drawn here.
    int kind = Pick(depth > 6 ? 5 : 7);
    switch (kind) {
      case 0:
        *out += "null";
        break;
      case 1:
        *out += Pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        Number(out);
        break;
      case 4:
        String(out);
        break;
      case 5: {
        *out += '[';
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) *out += ',';
          Space(out);
          Value(out, depth + 1);
          Space(out);
        }
        *out += ']';
        break;
      }
      default:
        Object(out, depth);
    }
  }
  void Object(std::string* out, int depth) {
    *out += '{';
    int n = Pick(5);
    for (int i = 0; i < n; ++i) {
      if (i) *out += ',';
      Space(out);
      bool list = Key(out);
      Space(out);
      *out += ':';
      Space(out);
      // One time in four a listed name gets any value instead, so that readers also meet kinds
      // they do not expect.
      if (list && Pick(4) != 0) {
        *out += '[';
        for (int k = Pick(4); k > 0; --k) {
          // Two levels deeper: one for the array, one for the object in it.
          Object(out, depth + 2);
          if (k > 1) *out += ',';
        }
        *out += ']';
      } else {
        Value(out, depth + 1);
      }
    }
    Space(out);
    *out += '}';
  }
  // Adding, removing or reordering draws changes the texts that existing seeds give.
  std::mt19937 rng_;
  std::vector<std::string> keys_;
  std::vector<std::string> lists_;
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_RANDOM_JSON_H_
