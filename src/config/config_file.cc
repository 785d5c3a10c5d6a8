#include "config/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "base/files.h"
#include "base/globals.h"
#include "base/json.h"
#include "base/text.h"
#include "config/url.h"

namespace vorn {

namespace {

struct FieldSlot {
  const char* key;
  std::string Config::*field;
};

// The file's keys, in the order the file lists them.
constexpr FieldSlot kFields[] = {
    {"api_key", &Config::api_key},
    {"api_url", &Config::api_url},
    {"pdf_dir", &Config::pdf_dir},
    {"json_dir", &Config::json_dir},
    {"quarantine_dir", &Config::quarantine_dir},
    {"state_dir", &Config::state_dir},
    {"ca_file", &Config::ca_file},
    {"client_cert", &Config::client_cert},
    {"client_key", &Config::client_key},
};

// The first key that is written only when its value is not empty; every
// key after it is too.
constexpr size_t kFirstOptionalField = 5;
static_assert(kFields[kFirstOptionalField].field == &Config::state_dir);

const FieldSlot* FindField(const std::string& key) {
  for (const FieldSlot& f : kFields) {
    if (key == f.key) return &f;
  }
  std::string folded = ToLowerASCII(key);
  for (const FieldSlot& f : kFields) {
    if (folded == f.key) return &f;
  }
  return nullptr;
}

// Lower case, with the separators people put between words made '_' and
// the separators themselves then dropped: "State-Dir", "state.dir" and
// "statedir" all read "statedir".
std::string Compact(std::string_view key) {
  std::string out;
  for (char c : ToLowerASCII(TrimSpace(key))) {
    if (c != '_' && c != '-' && c != '.' && c != ' ') out += c;
  }
  return out;
}

// What a key says without the words every key of its kind shares:
// "state" for state_dir, "url" for api_url.
std::string Stem(std::string_view key) {
  std::string k = Compact(key);
  if (k.size() > 3 && k.compare(k.size() - 3, 3, "dir") == 0) {
    return k.substr(0, k.size() - 3);
  }
  if (k.size() > 3 && k.compare(0, 3, "api") == 0) return k.substr(3);
  return k;
}

// EditDistance, but any result above limit may come back as limit + 1 (it
// never counts): the length gap alone settles most keys.
size_t EditDistanceWithin(std::string_view a, std::string_view b,
                          size_t limit) {
  size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  return gap > limit ? limit + 1 : EditDistance(a, b);
}

// The top level of a configuration text as it is read: its kind and, for
// an object, each member's key with its value's kind and, for a string, its
// text. Values inside a member's array or object are passed over.
class ConfigReader : public JsonHandler {
 public:
  struct Member {
    std::string key;
    JsonKind kind = JsonKind::kNull;
    std::string text;
  };

  JsonKind top_kind() const { return top_kind_; }
  const std::vector<Member>& members() const { return members_; }

  void BeginArray() override {
    Value(JsonKind::kArray);
    ++depth_;
  }
  void BeginObject() override {
    Value(JsonKind::kObject);
    ++depth_;
  }
  void Key(std::string* key) override {
    if (!InTopObject()) return;
    members_.emplace_back();
    members_.back().key = std::move(*key);
  }
  void End() override { --depth_; }
  void String(std::string* s) override {
    Value(JsonKind::kString);
    if (InTopObject()) members_.back().text = std::move(*s);
  }
  void Number(double) override { Value(JsonKind::kNumber); }
  void Bool(bool) override { Value(JsonKind::kBool); }
  void Null() override { Value(JsonKind::kNull); }

 private:
  void Value(JsonKind kind) {
    if (depth_ == 0) top_kind_ = kind;
    if (InTopObject()) members_.back().kind = kind;
  }
  // Directly inside the top-level value, when that is an object.
  bool InTopObject() const {
    return depth_ == 1 && top_kind_ == JsonKind::kObject;
  }

  size_t depth_ = 0;  // open arrays and objects
  JsonKind top_kind_ = JsonKind::kNull;
  std::vector<Member> members_;
};

}  // namespace

std::string ProbableConfigKey(std::string_view key) {
  std::string typed = Compact(key);
  // Words that only say "a directory" or "the API's" carry no choice.
  for (const char* tail : {"directory", "folder", "path", "dir"}) {
    std::string_view t(tail);
    if (typed.size() > t.size() &&
        typed.compare(typed.size() - t.size(), t.size(), t) == 0) {
      typed.resize(typed.size() - t.size());
      break;
    }
  }
  if (typed.empty()) return "";
  struct Form {
    const char* key;
    std::string whole, stem;
  };
  static const std::vector<Form> kForms = [] {
    std::vector<Form> v;
    for (const FieldSlot& f : kFields)
      v.push_back({f.key, Compact(f.key), Stem(f.key)});
    return v;
  }();
  const char* best = nullptr;
  size_t best_distance = 0;
  for (const Form& f : kForms) {
    // Short stems ("pdf", "url", "key") allow one slip, longer ones two.
    size_t allowed = std::min<size_t>(2, f.stem.size() / 3);
    size_t d = std::min(EditDistanceWithin(typed, f.whole, allowed),
                        EditDistanceWithin(typed, f.stem, allowed));
    if (d <= allowed && (best == nullptr || d < best_distance)) {
      best = f.key;
      best_distance = d;
    }
  }
  return best != nullptr ? best : "";
}

std::string DescribeUnknownMember(std::string_view key) {
  std::string text = "unknown member " + QuoteString(key);
  std::string meant = ProbableConfigKey(key);
  if (!meant.empty()) text += " (did you mean " + QuoteString(meant) + "?)";
  return text;
}

Error DecodeConfig(std::string_view text, Config* cfg,
                   std::vector<std::string>* unknown) {
  ConfigReader reader;
  // A number never lands in a field, so its range does not matter here.
  JsonReadOptions options;
  options.number_range_errors = false;
  if (Error err = ReadJsonEvents(text, &reader, options); !err.ok()) return err;
  if (reader.top_kind() == JsonKind::kNull) return Error();
  if (reader.top_kind() != JsonKind::kObject) {
    return Error(std::string("json: cannot unmarshal ") +
                 JsonKindName(reader.top_kind()) +
                 " into the configuration object");
  }
  Error type_error;
  std::unordered_set<std::string> named;
  for (const ConfigReader::Member& m : reader.members()) {
    const FieldSlot* slot = FindField(m.key);
    if (slot == nullptr && unknown != nullptr && named.insert(m.key).second) {
      unknown->push_back(m.key);
    }
    if (slot == nullptr || m.kind == JsonKind::kNull) continue;
    if (m.kind == JsonKind::kString) {
      cfg->*(slot->field) = m.text;
    } else if (type_error.ok()) {
      type_error = Error(std::string("json: cannot unmarshal ") +
                         JsonKindName(m.kind) + " into configuration field " +
                         QuoteString(m.key) + " of type string");
    }
  }
  return type_error;
}

Error LoadConfigFrom(const std::string& path, Config* cfg,
                     ConfigFileFindings* found) {
  *cfg = Config();
  if (found != nullptr) *found = ConfigFileFindings();
  // A link to the file is the operator's choice and is followed, but only a
  // regular file is read: a FIFO would block every command for ever and a
  // device such as /dev/zero would be read without end.
  Result<UniqueFd> opened = OpenRegular(path, /*follow_links=*/true);
  if (!opened.ok()) {
    // Something stands there that is no regular file (the refusal carries
    // no errno; a directory reads as EISDIR): not a fresh start either, so
    // config must not save over it unasked.
    int e = opened.error().sys_errno();
    if (found != nullptr && (e == 0 || e == EISDIR)) found->incomplete = true;
    return opened.error();
  }
  int fd = opened->get();
  std::string data;
  if (Error err = ReadAll(fd, path, &data); !err.ok()) return err;
  Error decode =
      DecodeConfig(data, cfg, found != nullptr ? &found->unknown : nullptr);
  if (!decode.ok()) {
    // An empty file holds nothing that rewriting it could lose.
    if (found != nullptr) {
      found->incomplete =
          data.find_first_not_of(" \t\r\n") != std::string::npos;
    }
    return decode;
  }
  if (found != nullptr) found->api_url_as_written = cfg->api_url;
  return NormalizeConfig(cfg);
}

Error LoadConfig(Config* cfg, ConfigFileFindings* found) {
  return LoadConfigFrom(kConfigPath, cfg, found);
}

Error NormalizeConfig(Config* cfg) {
  Result<std::string> url = NormalizeBaseUrl(cfg->api_url);
  if (!url.ok()) return Error::Wrap("api_url is invalid: ", url.error());
  cfg->api_url = *url;
  return Error();
}

Result<std::string> NormalizeBaseUrl(std::string_view raw) {
  Result<Url> url = ParseUrl(TrimSpace(raw));
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("scheme must be http or https");
  }
  if (url->host.empty()) return Error("host is missing");
  // The parser takes any run of digits as a port; only these can be dialled.
  std::string_view host = url->host;
  size_t close = host[0] == '[' ? host.find(']') : std::string_view::npos;
  if (close != std::string_view::npos) {
    // A zone names an interface of this board ("%eth0"): it means nothing
    // to the addresses the engine connects to, which would refuse it.
    size_t zone = host.find('%');
    if (zone < close) {
      return Error("IPv6 zone " +
                   QuoteString(host.substr(zone + 1, close - zone - 1)) +
                   " is not supported: use an address that needs no zone");
    }
  }
  size_t colon = host.find(':', close == std::string_view::npos ? 0 : close);
  if (colon != std::string_view::npos && colon + 1 < host.size()) {
    std::string_view port = host.substr(colon + 1);
    std::string_view digits =
        port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits.empty() || digits.size() > 5 ||
        std::stoul(std::string(digits)) > 65535) {
      return Error("port " + std::string(port) +
                   " is out of range: it must be 1 to 65535");
    }
  }
  return url->scheme + "://" + url->host;
}

std::vector<std::string> IgnoredApiUrlParts(std::string_view raw) {
  std::vector<std::string> parts;
  Result<Url> url = ParseUrl(TrimSpace(raw));
  if (!url.ok()) return parts;
  if (url->has_user) parts.push_back("user information");
  if (!url->path.empty() && url->path != "/") {
    parts.push_back("path " + QuoteString(url->path));
  }
  if (!url->raw_query.empty()) {
    parts.push_back("query " + QuoteString(url->raw_query));
  }
  if (!url->fragment.empty()) {
    parts.push_back("fragment " + QuoteString(url->fragment));
  }
  return parts;
}

std::string ApiUrlProblem(std::string_view raw, const Error& why) {
  // "10.0.0.5:8443" or "localhost:8080": an address without its scheme
  // reads as a bad path or as a scheme of its own.
  std::string_view text = TrimSpace(raw);
  Result<Url> url = ParseUrl(text);
  bool scheme_missing =
      text.find("://") == std::string_view::npos &&
      (!url.ok() || (url->scheme != "http" && url->scheme != "https"));
  if (!scheme_missing) return "api_url is invalid: " + why.text();
  Result<std::string> with_scheme =
      NormalizeBaseUrl("https://" + std::string(text));
  return "api_url needs a scheme, e.g. " +
         (with_scheme.ok() ? *with_scheme : "https://10.0.0.5:8443");
}

Result<std::string> EncodeConfigFile(const Config& cfg) {
  std::string out = "{";
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const FieldSlot& f = kFields[i];
    const std::string& value = cfg.*(f.field);
    // Without the optional members the file keeps the five-member layout
    // older releases wrote and read.
    if (i >= kFirstOptionalField && value.empty()) continue;
    out += out.size() == 1 ? "\n  " : ",\n  ";
    AppendJsonString(&out, f.key);
    out += ": ";
    AppendJsonString(&out, value);
  }
  out += "\n}";
  return out;
}

Error PersistConfigTo(const std::string& path, const Config& cfg) {
  Result<std::string> text = EncodeConfigFile(cfg);
  if (!text.ok()) return text.error();
  return ReplaceFileContent(path, *text, 0600);
}

Error PersistConfig(Config cfg) { return PersistConfigTo(kConfigPath, cfg); }

}  // namespace vorn
