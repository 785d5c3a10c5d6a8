#include "journal/status_report.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/globals.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time_text.h"
#include "config/config_file.h"

namespace vorn {

namespace {

// The daemon writes small files; anything far larger is not one of them.
constexpr size_t kMaxStatusFile = 1 << 20;
// Seconds by which the journal may run ahead of the status file before the
// file counts as not written: far more than status_interval, so that a busy
// timer thread is not taken for a failure.
constexpr long long kJournalLead = 30;

// Text from the file as it may be shown on a terminal: unchanged when every
// character is printable, else quoted with escapes, so that a hostile file
// name cannot move the cursor or change colours.
std::string Shown(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeUtf8(s, i, &r);
    if (n == 0 || r == 0xFFFD || !IsPrintableRune(r)) return QuoteString(s);
    i += n;
  }
  return s;
}

// One scalar member of the status file, or the kind of a container.
struct Member {
  JsonKind kind = JsonKind::kNull;
  double number = 0;
  std::string str;
};

// The members of the top-level object and of the objects directly inside it
// ("last_failure.file"), the last of duplicates winning. Deeper values and
// array items are only checked for syntax.
class MemberReader : public JsonHandler {
 public:
  std::map<std::string, Member> members;
  bool top_is_object = false;

  void BeginArray() override { Open(JsonKind::kArray); }
  void BeginObject() override { Open(JsonKind::kObject); }
  void Key(std::string* key) override { key_ = std::move(*key); }
  void End() override { open_.pop_back(); }
  void String(std::string* s) override {
    if (Member* m = Slot(JsonKind::kString)) m->str = std::move(*s);
  }
  void Number(double n) override {
    if (Member* m = Slot(JsonKind::kNumber)) m->number = n;
  }
  void Bool(bool) override { Slot(JsonKind::kBool); }
  void Null() override { Slot(JsonKind::kNull); }

 private:
  struct OpenContainer {
    std::string name;  // "" when its values are not recorded
    bool object;
  };

  // Where the value now starting goes, or nullptr.
  Member* Slot(JsonKind kind) {
    if (open_.empty() || !open_.back().object) return nullptr;
    std::string name;
    if (open_.size() == 1) {
      name = key_;
    } else if (open_.size() == 2 && !open_.back().name.empty()) {
      name = open_.back().name + "." + key_;
    } else {
      return nullptr;
    }
    Member& m = members[name];
    m = Member();
    m.kind = kind;
    return &m;
  }
  void Open(JsonKind kind) {
    if (open_.empty()) top_is_object = kind == JsonKind::kObject;
    bool recorded = Slot(kind) != nullptr && open_.size() == 1;
    open_.push_back(
        {recorded ? key_ : std::string(), kind == JsonKind::kObject});
  }

  std::vector<OpenContainer> open_;
  std::string key_;
};

using Members = std::map<std::string, Member>;

const Member* Find(const Members& members, const std::string& name) {
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// Reads member key as a whole number in [0, 2^53].
bool Count(const Members& members, const char* key, long long* out,
           std::string* why) {
  const Member* v = Find(members, key);
  if (v == nullptr || v->kind != JsonKind::kNumber || !(v->number >= 0) ||
      v->number > 9007199254740992.0 || std::floor(v->number) != v->number) {
    *why = std::string("\"") + key + "\" is not a whole number";
    return false;
  }
  *out = static_cast<long long>(v->number);
  return true;
}

// A time member that may be null; *has is false for null.
bool OptionalTime(const Members& members, const std::string& key, bool* has,
                  struct timespec* out, std::string* why) {
  const Member* v = Find(members, key);
  *has = false;
  if (v == nullptr || v->kind == JsonKind::kNull) return true;
  if (v->kind != JsonKind::kString) {
    *why = "\"" + key + "\" is not a time";
    return false;
  }
  auto t = ParseRfc3339(v->str);
  if (!t.ok()) {
    *why = "\"" + key + "\": " + t.error().text();
    return false;
  }
  *has = true;
  *out = *t;
  return true;
}

std::string Ago(const struct timespec& when, time_t now) {
  return FormatAge(static_cast<long long>(now) -
                   static_cast<long long>(when.tv_sec)) +
         " ago";
}

// The line that says the daemon cannot or could not replace the file, or
// nothing. The journal is written with each outcome and the file within
// status_interval after it, so a journal far newer than the file means the
// writes of the file failed.
std::string NotWritten(const StatusContext& ctx) {
  std::string why = ctx.cannot_write;
  if (why.empty() && ctx.written && ctx.journal_written &&
      ctx.journal_written->tv_sec - ctx.written->tv_sec > kJournalLead) {
    why = "the delivery journal was written " +
          FormatAge(ctx.journal_written->tv_sec - ctx.written->tv_sec) +
          " later";
  }
  if (why.empty()) return "";
  return "  Not updated:    the daemon cannot write this file (" + why +
         "); its figures may be out of date\n";
}

// Why nothing can be written in dir now, as far as its file system tells
// without writing: read-only, or without a free block or inode (for root,
// as the daemon runs). Empty when it looks writable or cannot be asked.
std::string StateDirTrouble(const std::string& dir) {
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) != 0) return "";
  if (fs.f_flag & ST_RDONLY) return "its file system is read-only";
  if (fs.f_bfree == 0 || (fs.f_files > 0 && fs.f_ffree == 0)) {
    return "its file system is full";
  }
  return "";
}

}  // namespace

bool DecodeStatus(const std::string& text, StatusFigures* s, std::string* why) {
  MemberReader reader;
  if (Error err = ReadJsonEvents(text, &reader); !err.ok()) {
    *why = err.text();
    return false;
  }
  if (!reader.top_is_object) {
    *why = "not a JSON object";
    return false;
  }
  const Members& o = reader.members;
  const Member* version = Find(o, "version");
  if (version == nullptr || version->kind != JsonKind::kString) {
    *why = "\"version\" is not a string";
    return false;
  }
  s->version = version->str;
  if (!Count(o, "pid", &s->pid, why) || s->pid == 0) {
    *why = "\"pid\" is not a process id";
    return false;
  }
  if (!Count(o, "pending", &s->pending, why) ||
      !Count(o, "delivered", &s->delivered, why) ||
      !Count(o, "given_up", &s->given_up, why) ||
      !OptionalTime(o, "oldest_pending", &s->has_oldest, &s->oldest, why) ||
      !OptionalTime(o, "last_delivery", &s->has_delivery, &s->delivery, why)) {
    return false;
  }
  // Written since daemons tell waiting files from those given up.
  s->has_waiting = Find(o, "waiting") != nullptr;
  if (s->has_waiting && !Count(o, "waiting", &s->waiting, why)) return false;
  const Member* f = Find(o, "last_failure");
  if (f != nullptr && f->kind != JsonKind::kNull) {
    const Member* file = Find(o, "last_failure.file");
    const Member* error = Find(o, "last_failure.error");
    if (f->kind != JsonKind::kObject || file == nullptr ||
        file->kind != JsonKind::kString || error == nullptr ||
        error->kind != JsonKind::kString) {
      *why = "\"last_failure\" lacks its file or error";
      return false;
    }
    if (!OptionalTime(o, "last_failure.time", &s->has_failure, &s->failure,
                      why)) {
      return false;
    }
    if (!s->has_failure) {
      *why = "\"last_failure\" lacks its time";
      return false;
    }
    s->failure_file = file->str;
    s->failure_error = error->str;
  }
  return true;
}

Result<std::string> ReadStatusFile(const std::string& path,
                                   struct timespec* written) {
  Result<UniqueFd> fd = OpenRegularNoFollow(path);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (written != nullptr && fstat(fd->get(), &st) == 0) *written = st.st_mtim;
  std::string data(kMaxStatusFile + 1, '\0');
  size_t have = 0;
  while (have < data.size()) {
    ssize_t n = read(fd->get(), &data[have], data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  return data;
}

std::string DeliveryStatusSummary(const std::string& path,
                                  const Result<std::string>& content,
                                  const StatusContext& ctx) {
  std::string out = "\n";
  if (!content.ok()) {
    if (content.error().sys_errno() == ENOENT) {
      return out + "Delivery status: " + Shown(path) +
             " does not exist; the daemon writes it while it runs.\n";
    }
    // "open <path>: permission denied" names the path once already.
    std::string why = content.error().text();
    size_t named = why.find(path + ": ");
    if (named != std::string::npos) why = why.substr(named + path.size() + 2);
    return out + "Delivery status: " + Shown(path) +
           " is unreadable: " + Shown(why) + "\n";
  }
  StatusFigures s;
  std::string why;
  if (content->size() > kMaxStatusFile) {
    return out + "Delivery status: " + Shown(path) +
           " is unreadable: too large\n";
  }
  if (!DecodeStatus(*content, &s, &why)) {
    return out + "Delivery status: " + Shown(path) +
           " is unreadable: " + Shown(why) + "\n";
  }
  out += "Delivery status (" + Shown(path) + "):\n";
  const bool running = ctx.running && ctx.running(s.pid);
  if (!running) {
    out += "  Stale: its daemon (pid " + std::to_string(s.pid) +
           ") is not running; the figures are from its last write.\n";
  }
  if (ctx.written) {
    out += "  Written:        " + Ago(*ctx.written, ctx.now) + "\n";
  }
  if (running) out += NotWritten(ctx);
  out += "  Pending:        " + std::to_string(s.pending);
  if (s.pending > 0 && s.has_oldest) {
    out += ", the oldest seen " + Ago(s.oldest, ctx.now);
  }
  out += "\n";
  if (s.has_waiting) {
    out += "  Waiting:        " + std::to_string(s.waiting) +
           " of them for a new round\n";
  }
  out += "  Delivered:      " + std::to_string(s.delivered) + "\n";
  out += "  Given up:       " + std::to_string(s.given_up) + "\n";
  out += "  Last delivery:  " +
         (s.has_delivery ? Ago(s.delivery, ctx.now) : std::string("none")) +
         "\n";
  out += "  Last failure:   ";
  if (s.has_failure) {
    out += Ago(s.failure, ctx.now) + ", " + Shown(s.failure_file) + ": " +
           Shown(s.failure_error) + "\n";
  } else {
    out += "none\n";
  }
  if (s.version != ctx.program_version) {
    out += "  Daemon version: " + Shown(s.version) +
           " (the program on disk is " + ctx.program_version +
           "; restart the service to run it)\n";
  }
  return out;
}

bool DaemonRunning(long long pid) {
  if (pid <= 0 || static_cast<long long>(static_cast<pid_t>(pid)) != pid) {
    return false;
  }
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // Without /proc the signal test is all there is to go by.
  if (!comm || !std::getline(comm, name)) return true;
  return name.compare(0, 12, "vorn-connect") == 0;
}

void PrintDeliveryStatus() {
  Config cfg;
  // A configuration with other faults still names its state directory.
  (void)LoadConfig(&cfg);
  if (IsBlank(cfg.state_dir)) return;
  const std::string dir = CleanPath(cfg.state_dir);
  std::string path = CleanPath(dir + "/status.json");
  StatusContext ctx;
  ctx.now = time(nullptr);
  ctx.running = DaemonRunning;
  ctx.program_version = Version();
  struct timespec written;
  Result<std::string> content = ReadStatusFile(path, &written);
  if (content.ok()) ctx.written = written;
  struct stat st;
  if (stat(CleanPath(dir + "/delivery.journal").c_str(), &st) == 0) {
    ctx.journal_written = st.st_mtim;
  }
  ctx.cannot_write = StateDirTrouble(dir);
  std::string text = DeliveryStatusSummary(path, content, ctx);
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

}  // namespace vorn
