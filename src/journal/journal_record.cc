/*
 * Writes a journal record as one text line and reads it back. AppendRecord puts down the outcome
 * word, the fields that outcome needs, the file identity and the quoted path, then a CRC-32 over
 * all of these. ParseRecord takes them in the same order once the checksum matches, so the two
 * must change together. ScanRecords cuts a file into lines, feeds each to ParseRecord and passes
 * on those that read.
 */
#include "journal/journal_record.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "journal/credential_token.h"

namespace vorn {

namespace {

using Outcome = DeliveryJournal::Outcome;

// Entry i is the CRC remainder of the single byte i, worked out low bit first, which lets Crc32
// advance a whole byte per lookup.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The common reflected CRC-32: "123456789" gives cbf43926.
uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// These words are stored in the journal and serve both directions. Changing one makes records
// already written with it fail ParseOutcome.
constexpr std::pair<Outcome, std::string_view> kOutcomeNames[] = {
    {Outcome::kDelivered, "delivered"}, {Outcome::kGivenUp, "given-up"},
    {Outcome::kSeen, "seen"},           {Outcome::kRetry, "retry"},
    {Outcome::kRefused, "refused"},
};

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [o, name] : kOutcomeNames) {
    if (o == outcome) return name;
  }
  return "?";
}

bool ParseOutcome(std::string_view text, Outcome* outcome) {
  for (const auto& [o, name] : kOutcomeNames) {
    if (name == text) {
      *outcome = o;
      return true;
    }
  }
  return false;
}

// Only what would break the line or the quotes is escaped, so any byte
// string, valid UTF-8 or not, reads back exactly; other controls are written
// \u00XX.
constexpr std::pair<char, char> kEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
constexpr char kHex[] = "0123456789abcdef";

void AppendQuotedPath(std::string* out, std::string_view path) {
  out->push_back('"');
  // The byte is taken as unsigned because a signed one from 0x80 up would be negative and fall
  // under the c < 0x20 test.
  for (unsigned char c : path) {
    auto e = std::find_if(
        std::begin(kEscapes), std::end(kEscapes),
        [c](const auto& p) { return p.first == static_cast<char>(c); });
    if (e != std::end(kEscapes)) {
      out->push_back('\\');
      out->push_back(e->second);
    } else if (c < 0x20 || c == 0x7F) {
      *out += "\\u00";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

bool UnquotePath(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out->clear();
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    // A quote within the path is always written escaped, so a bare one means the field is
    // malformed.
    if (c == '"') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash with nothing after it: the closing quote was itself escaped, as in "a\".
    if (++i >= q.size()) return false;
    auto e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                          [&](const auto& p) { return p.second == q[i]; });
    if (e != std::end(kEscapes)) {
      out->push_back(e->first);
      continue;
    }
    unsigned byte = 0;
    if (q.substr(i, 3) != "u00" || i + 5 > q.size()) return false;
    auto [end, ec] =
        std::from_chars(q.data() + i + 3, q.data() + i + 5, byte, 16);
    // from_chars stops quietly at the first character that is no digit, so 1g would pass as 1
    // without the check of end.
    if (ec != std::errc() || end != q.data() + i + 5) return false;
    out->push_back(static_cast<char>(byte));
    i += 4;
  }
  return true;
}

template <typename T>
void AppendNumber(std::string* out, T n) {
  // A 64-bit number takes at most 20 characters, sign included, so to_chars has room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, end);
  out->push_back(' ');
}

// Takes one number and the space after it off the front of *rest. The whole field must be digits
// (with a minus for signed types); on failure *rest stays as it was.
template <typename T>
bool TakeNumber(std::string_view* rest, T* n) {
  size_t space = rest->find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  auto [end, ec] = std::from_chars(rest->data(), rest->data() + space, *n);
  if (ec != std::errc() || end != rest->data() + space) return false;
  rest->remove_prefix(space + 1);
  return true;
}

}  // namespace

void AppendRecord(std::string* out, std::string_view path,
                  const FileIdentity& id, Outcome outcome,
                  const DeliveryJournal::Retry* retry,
                  std::string_view credential) {
  // *out may already hold earlier records; the checksum must cover this one alone.
  size_t start = out->size();
  *out += OutcomeName(outcome);
  out->push_back(' ');
  if (outcome == Outcome::kRetry) {
    DeliveryJournal::Retry none;
    if (retry == nullptr) retry = &none;
    AppendNumber(out, retry->round);
    AppendNumber(out, retry->first_ns);
    AppendNumber(out, retry->due_ns);
    // A negative elapsed_ns is replaced by the span from first_ns to due_ns, at least 0: first 100
    // and due 160 store 60. ParseRecord rejects a negative value here.
    AppendNumber(out,
                 retry->elapsed_ns >= 0
                     ? retry->elapsed_ns
                     : std::max<int64_t>(0, retry->due_ns - retry->first_ns));
  } else if (outcome == Outcome::kRefused) {
    *out += credential;
    out->push_back(' ');
  }
  AppendNumber(out, id.dev);
  AppendNumber(out, id.ino);
  AppendNumber(out, id.size);
  AppendNumber(out, id.mtime_ns);
  AppendQuotedPath(out, path);
  char crc[16];
  // Fixed width matters: a space and eight digits are the nine characters ParseRecord expects at
  // the end of a line.
  int n = snprintf(crc, sizeof crc, " %08x\n",
                   Crc32(std::string_view(*out).substr(start)));
  out->append(crc, n);
}

// On false, *r may be partly overwritten.
bool ParseRecord(std::string_view line, ParsedRecord* r) {
  // The path may contain spaces, so the checksum is found from the end.
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos || line.size() - space != 9) return false;
  uint32_t crc = 0;
  auto [end, ec] = std::from_chars(line.data() + space + 1,
                                   line.data() + line.size(), crc, 16);
  if (ec != std::errc() || end != line.data() + line.size()) return false;
  std::string_view body = line.substr(0, space);
  if (Crc32(body) != crc) return false;
  size_t word = body.find(' ');
  if (word == std::string_view::npos ||
      !ParseOutcome(body.substr(0, word), &r->outcome)) {
    return false;
  }
  std::string_view rest = body.substr(word + 1);
  // ScanRecords reuses one ParsedRecord, so values of the previous line must not linger.
  r->retry = DeliveryJournal::Retry();
  r->credential.clear();
  if (r->outcome == Outcome::kRetry) {
    if (!(TakeNumber(&rest, &r->retry.round) &&
          TakeNumber(&rest, &r->retry.first_ns) &&
          TakeNumber(&rest, &r->retry.due_ns))) {
      return false;
    }
    // Five numbers before the path since elapsed_ns came, four before.
    std::string_view numbers = rest.substr(0, rest.find('"'));
    // Counting stops at the path's opening quote because spaces inside the path would distort it.
    if (std::count(numbers.begin(), numbers.end(), ' ') == 5 &&
        !(TakeNumber(&rest, &r->retry.elapsed_ns) &&
          r->retry.elapsed_ns >= 0)) {
      return false;
    }
  } else if (r->outcome == Outcome::kRefused) {
    size_t end = rest.find(' ');
    if (end == std::string_view::npos ||
        !IsCredentialToken(rest.substr(0, end))) {
      return false;
    }
    r->credential = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // The path takes all that is left, so text after its closing quote fails the record.
  return TakeNumber(&rest, &r->id.dev) && TakeNumber(&rest, &r->id.ino) &&
         TakeNumber(&rest, &r->id.size) && TakeNumber(&rest, &r->id.mtime_ns) &&
         UnquotePath(rest, &r->path);
}

Error ScanRecords(int fd, const std::string& name, uint64_t* damaged,
                  const std::function<void(const ParsedRecord&)>& on_record) {
  std::string buf;
  ParsedRecord record;
  off_t offset = 0;
  for (;;) {
    // buf begins with the unfinished line of the previous chunk, and the new bytes are joined to
    // it, so a record split between two reads is parsed whole.
    size_t old = buf.size();
    buf.resize(old + kJournalIoChunk);
    ssize_t n = pread(fd, buf.data() + old, kJournalIoChunk, offset);
    if (n < 0 && errno == EINTR) {
      // Drops the space added for this read; otherwise its zero bytes would end up inside the
      // line.
      buf.resize(old);
      continue;
    }
    if (n < 0) return Error::FromErrno("read", name, errno);
    buf.resize(old + n);
    offset += n;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line[0] == '#') continue;
      if (ParseRecord(line, &record)) {
        // This view points into buf, which the erase below and the next resize change.
        record.line = std::string_view(buf.data() + start, nl + 1 - start);
        on_record(record);
      } else if (damaged != nullptr) {
        ++*damaged;
      }
    }
    // Keeps only the piece after the last line feed. At the end of the file that piece is dropped
    // uncounted.
    buf.erase(0, start);
    if (n == 0) return Error();
  }
}

}  // namespace vorn
