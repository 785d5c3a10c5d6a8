/*
 * Reads and writes the settings file and keeps its API address in one canonical form. Loading goes
 * from the file's bytes through DecodeConfig into a Config and then through NormalizeConfig;
 * saving encodes a Config and hands the text to ReplaceFileContent. Saving does not normalise, so
 * a caller with fresh input has to call NormalizeConfig first. The functions taking a path do the
 * work, and LoadConfig and persistConfig apply them to kConfigPath.
 */
#include "internal/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/globals.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace vorn {

namespace {

// Pairs a key with a pointer to the member it fills, so decoding needs no branch per setting.
struct FieldSlot {
  const char* key;
  std::string Config::*field;
};

// The file's keys, in the order the file lists them.
constexpr FieldSlot kFields[] = {
    {"api_key", &Config::ApiKey},
    {"api_url", &Config::ApiUrl},
    {"pdf_dir", &Config::PdfDir},
    {"json_dir", &Config::JsonDir},
    {"quarantine_dir", &Config::QuarantineDir},
    {"state_dir", &Config::StateDir},
};

// An exact match is tried first, then a lower-cased one: "API_Key" misses the first pass, folds to
// "api_key" and hits the second. Null means the key is unknown.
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

}  // namespace

// A member of the wrong type does not stop the loop: {"api_key": 5, "json_dir": "/j"} returns an
// error, yet JsonDir is "/j". Only the first such error is kept. Null values and unknown keys
// leave the record unchanged.
Error DecodeConfig(std::string_view text, Config* cfg) {
  // A number never lands in a field, so its range does not matter here.
  JsonReadOptions options;
  options.number_range_errors = false;
  Result<JsonValue> doc = ParseJson(text, options);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return Error();
  if (!doc->is_object()) {
    return Error(std::string("json: cannot unmarshal ") +
                 JsonValue::KindName(doc->kind()) +
                 " into the configuration object");
  }
  Error type_error;
  for (const JsonMember& m : doc->object()) {
    const FieldSlot* slot = FindField(m.key);
    if (slot == nullptr || m.value.is_null()) continue;
    if (m.value.is_string()) {
      cfg->*(slot->field) = m.value.str();
    } else if (!type_error) {
      type_error = Error(std::string("json: cannot unmarshal ") +
                         JsonValue::KindName(m.value.kind()) +
                         " into configuration field " + QuoteString(m.key) +
                         " of type string");
    }
  }
  return type_error;
}

// After a failure cfg is still usable as a set of defaults: it holds whatever was decoded, and a
// rejected api_url stays as the file spelled it.
Error LoadConfigFrom(const std::string& path, Config* cfg) {
  *cfg = Config();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  std::string data;
  Error err = ReadAll(fd, path, &data);
  close(fd);
  if (err) return err;
  if (Error decode = DecodeConfig(data, cfg)) return decode;
  return NormalizeConfig(cfg);
}

Error LoadConfig(Config* cfg) { return LoadConfigFrom(kConfigPath, cfg); }

Error NormalizeConfig(Config* cfg) {
  Result<std::string> url = normalizeBaseURL(cfg->ApiUrl);
  if (!url.ok()) return Error::Wrap("api_url is invalid: ", url.error());
  cfg->ApiUrl = *url;
  return Error();
}

Result<std::string> normalizeBaseURL(std::string_view raw) {
  Result<Url> url = ParseUrl(TrimSpace(raw));
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("scheme must be http or https");
  }
  if (url->host.empty()) return Error("host is missing");
  return url->scheme + "://" + url->host;
}

Result<std::string> EncodeConfigFile(const Config& cfg) {
  JsonValue::Object members;
  members.push_back(JsonMember{"api_key", JsonValue::String(cfg.ApiKey)});
  members.push_back(JsonMember{"api_url", JsonValue::String(cfg.ApiUrl)});
  members.push_back(JsonMember{"pdf_dir", JsonValue::String(cfg.PdfDir)});
  members.push_back(JsonMember{"json_dir", JsonValue::String(cfg.JsonDir)});
  members.push_back(
      JsonMember{"quarantine_dir", JsonValue::String(cfg.QuarantineDir)});
  // Without a journal the file keeps the five-member layout older releases
  // wrote and read.
  if (!cfg.StateDir.empty()) {
    members.push_back(JsonMember{"state_dir", JsonValue::String(cfg.StateDir)});
  }
  return EncodeJsonIndented(JsonValue::MakeObject(std::move(members)), "  ");
}

Error persistConfigTo(const std::string& path, const Config& cfg) {
  Result<std::string> text = EncodeConfigFile(cfg);
  if (!text.ok()) return text.error();
  // The mode is for a newly created file and keeps the API key from other users.
  return ReplaceFileContent(path, *text, 0600);
}

Error persistConfig(Config cfg) { return persistConfigTo(kConfigPath, cfg); }

}  // namespace vorn
