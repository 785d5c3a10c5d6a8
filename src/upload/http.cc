#include "upload/http.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <queue>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "upload/curl_lib.h"

namespace vorn {

namespace {

// The system's trusted roots, as update-ca-certificates writes them.
constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Longest single wait of an idle engine (about 24 days); a new job, timer or
// cancellation wakes it at once through its eventfd.
constexpr long kIdleWaitMs = 0x7fffffff;
// Longest wait while exchanges are in flight: libcurl is then driven on its
// timer at least this often, whatever it asked for (a guard against a timer
// it would fail to renew), and the exchanges' watches look no less often.
constexpr long kBusyWaitMs = 1000;
// Socket events taken from the kernel per wait; more stay for the next.
constexpr int kMaxEvents = 128;

// Set once, by the first HttpEngine::Start; engines started later (and
// their threads) only read it.
const CurlLib* curl = nullptr;
std::once_flag curl_once;

struct EasyDeleter {
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl->multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v == nullptr || *v == '\0') v = getenv(lower);
  return v != nullptr ? v : "";
}

bool HasControlByte(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || strchr("\"(),/:;<=>?@[\\]{}", c)) {
      return false;
    }
  }
  return true;
}

bool IsIPLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
}

// Scheme and host of an absolute URL, or an error in the request's wording.
struct UrlParts {
  std::string scheme;
  std::string host;
};
Result<UrlParts> ParseUrl(const std::string& url) {
  UrlPtr u(curl->url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl->url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error(rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME
                     ? "unsupported protocol scheme"
                     : "invalid URL");
  }
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme},
                           std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl->url_get(u.get(), part, &text, 0) != CURLUE_OK) {
      return Error("invalid URL: no host");
    }
    *out = ToLowerASCII(text);
    curl->free(text);
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Error("unsupported protocol scheme \"" + parts.scheme + "\"");
  }
  return parts;
}

// The parts of the URL last parsed: every upload of a burst goes to the same
// address, and parsing it through libcurl's URL API costs several
// allocations each time. Engine thread only.
struct LastUrl {
  std::string url;
  Result<UrlParts> parts = Error("none");

  const Result<UrlParts>& Parse(const std::string& u) {
    if (u != url) {
      parts = ParseUrl(u);
      url = u;
    }
    return parts;
  }
};

std::string RequestError(const std::string& url, const std::string& cause) {
  return "POST \"" + url + "\": " + cause;
}

Error CanceledRequest(const std::string& url) {
  return Error(RequestError(url, kCanceledReason),
               std::make_shared<const Canceled>());
}

}  // namespace

bool IsDomainOrSubdomain(const std::string& host, const std::string& parent) {
  std::string h = ToLowerASCII(host), p = ToLowerASCII(parent);
  if (h == p) return true;
  if (IsIPLiteral(h) || IsIPLiteral(p)) return false;
  return h.size() > p.size() &&
         h.compare(h.size() - p.size(), p.size(), p) == 0 &&
         h[h.size() - p.size() - 1] == '.';
}

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings p;
  p.http = GetEnvAny("HTTP_PROXY", "http_proxy");
  p.https = GetEnvAny("HTTPS_PROXY", "https_proxy");
  p.no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  return p;
}

// One exchange in flight, redirect hops included. Engine thread only.
struct Transfer {
  uint64_t id = 0;  // names it to wakes coming from other threads
  HttpJob job;
  HttpRequest req;
  EasyPtr easy;
  SlistPtr headers;
  std::string url;  // the current hop
  std::string first_host;
  std::string scheme;        // of the current hop
  bool send_auth = true;     // false once a hop left the first host's domain
                             // or went from https to http
  bool paused = false;       // the body stream had nothing at hand
  std::string stream_error;  // why the body stream broke off the upload
  int redirects = 0;
  ExchangeWatch watch;   // of the current hop
  int64_t received = 0;  // answer bytes of the current hop, headers included
  // The answer being received.
  long status = 0;
  bool headers_done = false;
  std::string body;
  int64_t body_size = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// The sockets libcurl opened through the engine, by their ports, and how
// the engine's epoll set stands for each. A transfer's socket is found by its
// local and peer port: libcurl itself names it (CURLINFO_ACTIVESOCKET) only
// once the transfer is over, and a reused connection's socket was opened for
// another transfer. Engine thread only: libcurl opens and closes sockets
// inside the engine's calls to it.
struct SocketRegistry {
  struct Ports {
    long local = 0;  // 0 until the socket is connected
    long peer = 0;
  };
  struct Socket {
    Ports ports;
    // The events the epoll set holds for it (0: it is not in the set), and
    // whether libcurl watches it now; see HttpEngine::Impl::Watch.
    uint32_t in_set = 0;
    bool curl_watches = false;
  };
  std::map<curl_socket_t, Socket> open;

  curl_socket_t Find(long local, long peer) {
    if (local <= 0 || peer <= 0) return CURL_SOCKET_BAD;
    for (auto& [fd, s] : open) {
      if (s.ports.local == 0) s.ports = PortsOf(fd);
      if (s.ports.local == local && s.ports.peer == peer) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  static Ports PortsOf(curl_socket_t fd) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof(mine), theirs_len = sizeof(theirs);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) !=
            0) {
      return {};
    }
    return {PortOf(mine), PortOf(theirs)};
  }

  static long PortOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    }
    if (a.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    }
    return 0;
  }
};

namespace {

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  curl_socket_t fd =
      socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    static_cast<SocketRegistry*>(user)->open[fd] = {};
  } catch (...) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  static_cast<SocketRegistry*>(user)->open.erase(fd);
  return close(fd);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->received += static_cast<int64_t>(len);
  if (len >= 5 && memcmp(data, "HTTP/", 5) == 0) {  // a new answer starts
    t->headers_done = false;
    t->status = 0;
    t->body.clear();
    t->body_size = 0;
  } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
    long code = 0;
    curl->easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // 1xx answers are followed by the real one
      t->status = code;
      t->headers_done = true;
    }
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> got = t->req.stream->Read(buf, size * n);
  if (!got.ok()) {
    t->stream_error = got.error().text();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && size * n > 0) {
    t->paused = true;
    return CURL_READFUNC_PAUSE;
  }
  return *got;
}

// libcurl rewinds when it sends the body again on a fresh connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->req.stream->Rewind();
  return CURL_SEEKFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->received += static_cast<int64_t>(len);
  if (t->status < 200 || t->status > 299) {
    t->body_size += static_cast<int64_t>(len);
    if (t->body.size() < kMaxErrorBody) {
      t->body.append(data, std::min(len, kMaxErrorBody - t->body.size()));
    }
  }
  return len;
}

}  // namespace

struct HttpEngine::Impl {
  EngineOptions options;
  std::string user_agent;
  // The engine thread sleeps in epoll_wait on the sockets libcurl asks it to
  // watch (OnSocket) and on wake_fd, an eventfd that Wake writes. libcurl is
  // driven through its socket interface: a ready socket moves only the
  // exchanges on it, and libcurl's own timer (OnTimer) says when it wants to
  // look at the rest. Before `multi`, like everything below that libcurl's
  // callbacks touch: freeing the multi handle still calls them.
  UniqueFd epoll_fd;
  UniqueFd wake_fd;
  // When libcurl wants to be driven on its timer; none = only when one of
  // its sockets is ready.
  std::optional<std::chrono::steady_clock::time_point> curl_due;
  // When it was last driven on its timer.
  std::chrono::steady_clock::time_point curl_driven;
  // The socket events of the last wait, for the next turn.
  std::vector<epoll_event> events = std::vector<epoll_event>(kMaxEvents);
  size_t ready_events = 0;
  // libcurl closes the pooled connections' sockets through it when the
  // multi handle is freed.
  SocketRegistry sockets;
  MultiPtr multi;

  std::atomic<bool> cancelled{false};
  std::atomic<size_t> peak_in_flight{0};
  std::atomic<size_t> peak_streams_in_flight{0};

  // Handed in from other threads, taken by the engine thread.
  Mutex mu;
  std::vector<HttpJob> incoming_jobs GUARDED_BY(mu);
  std::vector<std::pair<Clock::TimePoint, std::function<void()>>>
      incoming_timers GUARDED_BY(mu);
  std::vector<std::pair<uint64_t, std::optional<HttpRequest>>> incoming_ready
      GUARDED_BY(mu);
  // Transfers whose stream has bytes again.
  std::vector<uint64_t> incoming_wakes GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;

  // Engine thread only.
  std::deque<HttpJob> queue;
  struct Timer {
    Clock::TimePoint when;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timer& o) const {
      return when != o.when ? when > o.when : seq > o.seq;
    }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
  uint64_t timer_seq = 0;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
  // Exchanges allowed in flight: max_in_flight, or max_multiplexed while the
  // server answers over HTTP/2.
  size_t slots = kMaxInFlight;
  // Transfers whose body is a stream.
  size_t streams_in_flight = 0;
  // Jobs whose request is being made elsewhere, by id (at most
  // kMaxPreparing), and jobs whose request has arrived and waits for a slot.
  // Together at most `slots`: the next bodies are made while the current ones
  // are sent, and no more than one round of them ever waits in memory.
  std::map<uint64_t, HttpJob> preparing;
  std::deque<std::pair<HttpJob, std::optional<HttpRequest>>> prepared;
  uint64_t next_id = 1;
  LastUrl last_url;
  // Easy handles of ended exchanges, reset, for the next ones: making a
  // handle allocates its buffers anew, and a burst ends thousands of them.
  std::vector<EasyPtr> spare_easy;

  // Set by the first Wake after the engine last looked at its inboxes: one
  // wake-up per turn of the engine is enough, however many threads hand in.
  std::atomic<bool> wake_sent{false};
  // Whether a slot waits for a request, as of the engine's last look before
  // it sleeps: only then does a request made elsewhere wake it. Set before
  // the inboxes are looked at, so a request handed in meanwhile is either
  // seen there or wakes the engine.
  std::atomic<bool> slot_free{true};

  // Breaks the engine's wait when a test clock jumps; reset before the
  // multi handle is freed.
  Clock::Subscription advanced;

  void Wake() {
    if (wake_sent.exchange(true)) return;
    uint64_t one = 1;
    // Only a full counter fails, and that already wakes the engine.
    [[maybe_unused]] ssize_t n = write(wake_fd.get(), &one, sizeof(one));
  }

  // libcurl's CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION; called
  // inside the engine's calls to libcurl, engine thread.
  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* user,
                      void* registered);
  // Makes the epoll set watch fd for events (0: libcurl no longer watches
  // it).
  void Watch(curl_socket_t fd, uint32_t events);
  static int OnTimer(CURLM* multi, long timeout_ms, void* user);

  // The engine thread's loop and its steps, in the order of one turn.
  void Run();
  // Moves what other threads handed in into the engine's own state; false
  // once the engine is to stop.
  bool DrainInboxes();
  void FailAllOnCancel();
  void RunDueTimers();
  void StartJobs();
  // Hands libcurl the sockets found ready and, when due, its timer; then
  // takes the exchanges that ended.
  void DriveCurl();
  // Fails the exchanges that passed a limit; looks only at those due.
  void WatchLimits();
  long WaitMs();
  // Sleeps at most wait_ms (0: only looks), keeping the ready sockets.
  void Wait(long wait_ms);

  bool CanStartQueued() const;
  bool CanSendPrepared();
  // The first prepared request that may go out now: one without a stream,
  // or any while fewer than kMaxStreamsInFlight streams are sent.
  std::deque<std::pair<HttpJob, std::optional<HttpRequest>>>::iterator
  NextPrepared();
  // Out of the engine's books (not out of the multi handle).
  std::unique_ptr<Transfer> Take(CURL* easy);
  // The protocol an exchange came back over sets the number of slots.
  void SetSlotsFor(CURL* easy);
  // A slot is free: asks the job for its request, here or on another thread.
  void StartJob(HttpJob job);
  // The request of a job has arrived: sends it, or finishes the job at once.
  void Begin(HttpJob job, std::optional<HttpRequest> req);
  // A transfer ended inside libcurl: follows a redirect or reports.
  void Done(CURL* easy, CURLcode rc);
  // Ends a transfer: out of the multi handle, then its job hears the result.
  void Finish(CURL* easy, Result<HttpResponse> result);
  void Fail(CURL* easy, const std::string& cause);
};

Result<std::unique_ptr<HttpEngine>> HttpEngine::Start(EngineOptions options) {
  Result<const CurlLib*> lib = LoadCurl();
  if (!lib.ok()) return lib.error();
  std::call_once(curl_once, [&] { curl = *lib; });
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  EngineOptions& o = impl->options;
  if (o.max_in_flight == 0) o.max_in_flight = 1;
  o.max_multiplexed =
      std::clamp(o.max_multiplexed, o.max_in_flight, kMaxStreamsLimit);
  impl->slots = o.max_in_flight;
  impl->epoll_fd = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  impl->wake_fd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->epoll_fd.get() < 0 || impl->wake_fd.get() < 0) {
    return Error(std::string("start the engine: ") + strerror(errno));
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = impl->wake_fd.get();
  if (epoll_ctl(impl->epoll_fd.get(), EPOLL_CTL_ADD, wake.data.fd, &wake) !=
      0) {
    return Error(std::string("start the engine: ") + strerror(errno));
  }
  impl->multi.reset(curl->multi_init());
  if (!impl->multi) return Error("curl_multi_init failed");
  // Keep one idle connection per slot for reuse, and never open more: over
  // HTTP/2 the exchanges share one (or a few when the server allows fewer
  // streams per connection).
  CURLM* m = impl->multi.get();
  curl->multi_setopt(m, CURLMOPT_SOCKETFUNCTION, Impl::OnSocket);
  curl->multi_setopt(m, CURLMOPT_SOCKETDATA, impl.get());
  curl->multi_setopt(m, CURLMOPT_TIMERFUNCTION, Impl::OnTimer);
  curl->multi_setopt(m, CURLMOPT_TIMERDATA, impl.get());
  curl->multi_setopt(m, CURLMOPT_MAXCONNECTS,
                     static_cast<long>(o.max_in_flight));
  curl->multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS,
                     static_cast<long>(o.max_in_flight));
  curl->multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS,
                     static_cast<long>(o.max_multiplexed));
  impl->user_agent =
      std::string("libcurl/") + curl->version_info(CURLVERSION_NOW)->version;
  if (impl->options.clock == nullptr) impl->options.clock = Clock::Real();
  impl->advanced =
      impl->options.clock->OnAdvance([im = impl.get()] { im->Wake(); });
  std::unique_ptr<HttpEngine> engine(new HttpEngine(std::move(impl)));
  engine->thread_ = std::thread([im = engine->impl_.get()] { im->Run(); });
  return engine;
}

HttpEngine::HttpEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool HttpEngine::cancelled() const { return impl_->cancelled.load(); }

size_t HttpEngine::peak_in_flight() const {
  return impl_->peak_in_flight.load();
}

size_t HttpEngine::peak_streams_in_flight() const {
  return impl_->peak_streams_in_flight.load();
}

HttpEngine::~HttpEngine() {
  {
    MutexLock lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  thread_.join();
  impl_->advanced.Reset();
  for (auto& [easy, t] : impl_->transfers) {
    curl->multi_remove_handle(impl_->multi.get(), easy);
  }
  impl_->transfers.clear();
  std::string& key = impl_->options.client_key_pem;
  explicit_bzero(key.data(), key.size());
}

void HttpEngine::Enqueue(HttpJob job) {
  {
    MutexLock lock(impl_->mu);
    impl_->incoming_jobs.push_back(std::move(job));
  }
  impl_->Wake();
}

void HttpEngine::After(std::chrono::nanoseconds delay,
                       std::function<void()> fn) {
  auto when = impl_->options.clock->Now() +
              std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
  {
    MutexLock lock(impl_->mu);
    impl_->incoming_timers.emplace_back(when, std::move(fn));
  }
  impl_->Wake();
}

void HttpEngine::Cancel() {
  impl_->cancelled.store(true);
  impl_->Wake();
}

namespace {

// Beyond the watch's latest verdict on a hop (its cap, then the answer
// limit, then a look or two late), libcurl ends the hop itself.
constexpr std::chrono::nanoseconds kBackstopGrace = std::chrono::seconds(10);

// A duration as libcurl's whole milliseconds, at least 1 (0 would mean no
// limit); a duration too long for a long means no limit.
long Millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms > std::numeric_limits<long>::max()) return 0;
  return std::max<long>(static_cast<long>(ms), 1);
}

// libcurl's limit on a whole hop of a body_size-byte body, or 0 for none.
long BackstopMs(const ExchangeLimits& limits, int64_t body_size) {
  constexpr auto kFar = std::chrono::nanoseconds::max() / 4;
  std::chrono::nanoseconds cap = limits.Cap(body_size);
  if (cap > kFar || limits.answer > kFar) return 0;
  return Millis(cap + limits.answer + kBackstopGrace);
}

// What has moved on the transfer's current hop: libcurl's count of body
// bytes handed to the socket, the answer bytes seen, and the bytes the
// socket still holds unacknowledged (SIOCOUTQ), which leave it while a slow
// link drains them after libcurl has long handed them over.
ExchangeProgress Sample(const Transfer& t, SocketRegistry* sockets) {
  CURL* h = t.easy.get();
  ExchangeProgress seen;
  curl_off_t taken = 0, pretransfer = 0;
  curl->easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &taken);
  curl->easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  seen.body_taken = taken;
  seen.received = t.received;
  seen.connected = pretransfer > 0 || taken > 0 || t.received > 0;
  long local = 0, peer = 0;
  if (seen.connected &&
      curl->easy_getinfo(h, CURLINFO_LOCAL_PORT, &local) == CURLE_OK &&
      curl->easy_getinfo(h, CURLINFO_PRIMARY_PORT, &peer) == CURLE_OK) {
    curl_socket_t fd = sockets->Find(local, peer);
    int queued = 0;
    if (fd != CURL_SOCKET_BAD && ioctl(fd, SIOCOUTQ, &queued) == 0) {
      seen.queued = queued;
    }
  }
  return seen;
}

// What to trust and which certificate to show, for every exchange.
// libcurl keeps the trust store it loaded in the multi handle and reuses it
// for each new connection, but only while no CA directory is set: Debian's
// libcurl sets /etc/ssl/certs as one by default, and then reads and parses
// the whole bundle again for every connection (8 ms of CPU each on a
// desktop core, far more on a small board). So the directory is cleared, the
// bundle alone (the system's or ca_file) is trusted, and the store is kept
// for the engine's life: read once, at the first TLS connection.
//
// The bundle is named even when it is the system's: with neither a bundle
// nor a directory, OpenSSL would take its roots from SSL_CERT_FILE and
// SSL_CERT_DIR, and this program reads no variables of other programs.
void SetTlsOptions(CURL* h, const EngineOptions& options) {
  curl->easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl->easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, -1L);
  curl->easy_setopt(
      h, CURLOPT_CAINFO,
      options.ca_file.empty() ? kSystemCaBundle : options.ca_file.c_str());
  if (options.client_cert_pem.empty()) return;
  // The blobs are not copied: the options outlive every handle.
  curl_blob cert{const_cast<char*>(options.client_cert_pem.data()),
                 options.client_cert_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(options.client_key_pem.data()),
                options.client_key_pem.size(), CURL_BLOB_NOCOPY};
  curl->easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl->easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
  curl->easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  curl->easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
}

// Points the easy handle at the transfer's current hop. Engine thread.
Error ConfigureHop(Transfer* t, const EngineOptions& options,
                   LastUrl* last_url) {
  CURL* h = t->easy.get();
  const Result<UrlParts>& parts = last_url->Parse(t->url);
  if (!parts.ok()) return parts.error();
  if (t->first_host.empty()) t->first_host = parts->host;
  bool left_tls = t->scheme == "https" && parts->scheme == "http";
  t->scheme = parts->scheme;
  t->send_auth = t->send_auth && !left_tls &&
                 IsDomainOrSubdomain(parts->host, t->first_host);

  // libcurl adds Expect: 100-continue to large bodies and Accept: */*; the
  // empty forms remove both.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : t->req.headers) {
    std::string lname = ToLowerASCII(name);
    if (lname == "authorization" && !t->send_auth) continue;
    list = curl->slist_append(list, (name + ": " + value).c_str());
  }
  list = curl->slist_append(list, "Expect:");
  list = curl->slist_append(list, "Accept:");
  t->headers.reset(list);

  const std::string& proxy =
      parts->scheme == "https" ? options.proxy.https : options.proxy.http;
  curl->easy_setopt(h, CURLOPT_URL, t->url.c_str());
  // Over TLS the server may offer HTTP/2: an exchange waits for a connection
  // being set up to say so rather than opening one of its own.
  curl->easy_setopt(h, CURLOPT_PIPEWAIT, parts->scheme == "https" ? 1L : 0L);
  curl->easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct
  curl->easy_setopt(h, CURLOPT_NOPROXY, options.proxy.no_proxy.c_str());
  curl->easy_setopt(h, CURLOPT_HTTPHEADER, t->headers.get());
  // The hop's limits start now. libcurl holds connecting to its limit; the
  // watch holds the rest (WatchLimits). libcurl's own limit on the whole
  // hop is only a backstop behind the watch, should a hop ever slip past it.
  const ExchangeLimits& limits = t->req.limits;
  int64_t body_size = t->req.stream ? t->req.stream->size()
                                    : static_cast<int64_t>(t->req.body.size());
  t->watch = ExchangeWatch(limits, body_size, std::chrono::steady_clock::now());
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(limits.connect));
  curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, BackstopMs(limits, body_size));
  if (t->req.stream) {
    t->req.stream->Rewind();
    t->paused = false;
    curl->easy_setopt(h, CURLOPT_POST, 1L);
    curl->easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl->easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl->easy_setopt(h, CURLOPT_READDATA, t);
    curl->easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl->easy_setopt(h, CURLOPT_SEEKDATA, t);
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(t->req.stream->size()));
  } else {
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(t->req.body.size()));
    curl->easy_setopt(h, CURLOPT_POSTFIELDS, t->req.body.data());
  }
  t->status = 0;
  t->headers_done = false;
  t->body.clear();
  t->body_size = 0;
  t->received = 0;
  t->stream_error.clear();
  t->errbuf[0] = '\0';
  return Error();
}

}  // namespace

std::deque<std::pair<HttpJob, std::optional<HttpRequest>>>::iterator
HttpEngine::Impl::NextPrepared() {
  if (streams_in_flight < kMaxStreamsInFlight) return prepared.begin();
  return std::find_if(prepared.begin(), prepared.end(),
                      [](const auto& p) { return !p.second->stream; });
}

bool HttpEngine::Impl::CanSendPrepared() {
  if (prepared.empty() || transfers.size() >= slots) return false;
  return NextPrepared() != prepared.end();
}

bool HttpEngine::Impl::CanStartQueued() const {
  if (queue.empty()) return false;
  return preparing.size() < kMaxPreparing &&
         preparing.size() + prepared.size() < slots;
}

std::unique_ptr<Transfer> HttpEngine::Impl::Take(CURL* easy) {
  auto it = transfers.find(easy);
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers.erase(it);
  if (t->req.stream) streams_in_flight--;
  return t;
}

void HttpEngine::Impl::SetSlotsFor(CURL* easy) {
  long version = 0;
  if (curl->easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) {
    return;
  }
  if (version == CURL_HTTP_VERSION_2_0) {
    slots = options.max_multiplexed;
  } else if (version == CURL_HTTP_VERSION_1_0 ||
             version == CURL_HTTP_VERSION_1_1) {
    slots = options.max_in_flight;
  }
}

void HttpEngine::Impl::Finish(CURL* easy, Result<HttpResponse> result) {
  std::unique_ptr<Transfer> t = Take(easy);
  curl->multi_remove_handle(multi.get(), easy);
  if (spare_easy.size() < options.max_in_flight) {
    curl->easy_reset(easy);
    spare_easy.push_back(std::move(t->easy));
  }
  t->job.finish(std::move(result));
}

void HttpEngine::Impl::Fail(CURL* easy, const std::string& cause) {
  std::string url = transfers.at(easy)->url;
  Finish(easy, Error(RequestError(url, cause)));
}

void HttpEngine::Impl::Begin(HttpJob job, std::optional<HttpRequest> req) {
  if (!req) return;
  std::string url = req->url;
  if (cancelled.load()) {
    job.finish(CanceledRequest(url));
    return;
  }
  for (const auto& [name, value] : req->headers) {
    if (!IsToken(name)) {
      job.finish(Error(RequestError(url, "invalid header field name")));
      return;
    }
    if (HasControlByte(value)) {
      // Never echo the value: it may be the API key.
      job.finish(Error(RequestError(
          url, "invalid header field value for \"" + name + "\"")));
      return;
    }
  }
  auto t = std::make_unique<Transfer>();
  if (!spare_easy.empty()) {
    t->easy = std::move(spare_easy.back());
    spare_easy.pop_back();
  } else {
    t->easy.reset(curl->easy_init());
  }
  if (!t->easy) {
    job.finish(Error(RequestError(url, "cannot create a transfer")));
    return;
  }
  t->id = next_id++;
  t->job = std::move(job);
  t->req = std::move(*req);
  t->url = t->req.url;
  if (t->req.stream) {
    t->req.stream->Start([this, id = t->id] {
      {
        MutexLock lock(mu);
        incoming_wakes.push_back(id);
      }
      Wake();
    });
  }
  CURL* h = t->easy.get();
  curl->easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl->easy_setopt(h, CURLOPT_HTTP_VERSION,
                    static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl->easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl->easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl->easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets);
  curl->easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl->easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
  SetTlsOptions(h, options);
  Error err = ConfigureHop(t.get(), options, &last_url);
  if (!err.ok()) {
    t->job.finish(Error(RequestError(url, err.text())));
    return;
  }
  bool streamed = t->req.stream != nullptr;
  transfers.emplace(h, std::move(t));
  if (streamed) streams_in_flight++;
  CURLMcode mc = curl->multi_add_handle(multi.get(), h);
  if (mc != CURLM_OK) {
    Take(h)->job.finish(Error(RequestError(url, curl->multi_strerror(mc))));
    return;
  }
  if (transfers.size() > peak_in_flight.load()) {
    peak_in_flight.store(transfers.size());
  }
  if (streams_in_flight > peak_streams_in_flight.load()) {
    peak_streams_in_flight.store(streams_in_flight);
  }
}

// Whatever the job's code throws ends that job, not the engine.
void HttpEngine::Impl::StartJob(HttpJob job) {
  auto finish_guarded =
      [inner = std::move(job.finish)](Result<HttpResponse> result) {
        try {
          inner(std::move(result));
        } catch (...) {
          // The job's owner guards its own ending; nothing is left to tell.
        }
      };
  job.finish = finish_guarded;
  uint64_t id = next_id++;
  auto prepare = std::move(job.prepare);
  preparing.emplace(id, std::move(job));
  try {
    prepare([this, id](std::optional<HttpRequest> req) {
      {
        MutexLock lock(mu);
        incoming_ready.emplace_back(id, std::move(req));
      }
      // With every slot taken the request waits for the next answer
      // anyway, and that answer wakes the engine.
      if (slot_free.load()) Wake();
    });
  } catch (const std::exception& e) {
    preparing.erase(id);
    finish_guarded(Error(std::string("request failed: ") + e.what()));
  } catch (...) {
    preparing.erase(id);
    finish_guarded(Error("request failed: unknown exception"));
  }
}

void HttpEngine::Impl::Done(CURL* easy, CURLcode rc) {
  Transfer* t = transfers.at(easy).get();
  if (rc != CURLE_OK && !t->stream_error.empty()) {
    Fail(easy, t->stream_error);
    return;
  }
  if (rc != CURLE_OK && !t->headers_done) {
    Fail(easy, t->errbuf[0] != '\0' ? t->errbuf : curl->easy_strerror(rc));
    return;
  }
  SetSlotsFor(easy);
  // An answer whose body broke off still counts as that answer.
  long status = t->status;
  if (!t->headers_done) {
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }
  char* location = nullptr;
  if (status >= 300 && status <= 399) {
    curl->easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  }
  // Only 307 and 308 keep the method and the body; following any other
  // redirect would deliver a bodiless GET and call that an upload.
  bool follow = (status == 307 || status == 308) && location != nullptr;
  if (!follow) {
    Finish(easy, HttpResponse{status, std::move(t->body), t->body_size,
                              location != nullptr ? location : ""});
    return;
  }
  if (t->redirects >= kMaxRedirects) {
    Fail(easy, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    return;
  }
  t->redirects++;
  t->url = location;
  curl->multi_remove_handle(multi.get(), easy);
  Error err = ConfigureHop(t, options, &last_url);
  if (err.ok() && curl->multi_add_handle(multi.get(), easy) != CURLM_OK) {
    err = Error("cannot continue after redirect");
  }
  if (!err.ok()) {
    std::string url = t->url;
    Take(easy)->job.finish(Error(RequestError(url, err.text())));
  }
}

bool HttpEngine::Impl::DrainInboxes() {
  std::vector<std::pair<uint64_t, std::optional<HttpRequest>>> ready;
  std::vector<uint64_t> wakes;
  // Cleared before the inboxes are read: whatever is handed in after this
  // point sends a wake-up of its own.
  wake_sent.store(false);
  {
    MutexLock lock(mu);
    if (stop) return false;
    for (auto& job : incoming_jobs) queue.push_back(std::move(job));
    incoming_jobs.clear();
    for (auto& [when, fn] : incoming_timers) {
      timers.push(Timer{when, timer_seq++, std::move(fn)});
    }
    incoming_timers.clear();
    ready.swap(incoming_ready);
    wakes.swap(incoming_wakes);
  }
  for (auto& [id, req] : ready) {
    auto it = preparing.find(id);
    if (it == preparing.end()) continue;
    if (req) prepared.emplace_back(std::move(it->second), std::move(req));
    preparing.erase(it);
  }
  for (uint64_t id : wakes) {
    for (auto& [easy, t] : transfers) {
      if (t->id != id || !t->paused) continue;
      t->paused = false;
      curl->easy_pause(easy, CURLPAUSE_CONT);
      break;
    }
  }
  return true;
}

void HttpEngine::Impl::FailAllOnCancel() {
  if (!cancelled.load() || transfers.empty()) return;
  std::vector<CURL*> all;
  for (auto& [easy, t] : transfers) all.push_back(easy);
  for (CURL* easy : all) {
    std::string url = transfers.at(easy)->url;
    Finish(easy, CanceledRequest(url));
  }
}

void HttpEngine::Impl::RunDueTimers() {
  Clock::TimePoint now = options.clock->Now();
  while (!timers.empty() && timers.top().when <= now) {
    std::function<void()> fn = std::move(const_cast<Timer&>(timers.top()).fn);
    timers.pop();
    try {
      fn();
    } catch (...) {
      // A timer's owner guards its own work; nothing is left to tell.
    }
  }
}

// Prepared requests go out first, then queued jobs take the free slots.
void HttpEngine::Impl::StartJobs() {
  while (CanSendPrepared()) {
    auto next = NextPrepared();
    auto [job, req] = std::move(*next);
    prepared.erase(next);
    try {
      Begin(std::move(job), std::move(req));
    } catch (...) {
      // Only an allocation can fail here, and there is no memory left to
      // tell the job with; the engine itself goes on.
    }
  }
  while (CanStartQueued()) {
    HttpJob job = std::move(queue.front());
    queue.pop_front();
    StartJob(std::move(job));
  }
}

int HttpEngine::Impl::OnSocket(CURL*, curl_socket_t fd, int what, void* user,
                               void*) {
  uint32_t events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) |
                    ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  static_cast<Impl*>(user)->Watch(fd, events);
  return 0;
}

// A connection's socket that libcurl stops watching stays in the epoll set:
// a pooled connection is mostly watched again by its next exchange, for the
// same events, so a handover from one exchange to the next costs no system
// call. The set changes only when the events do, and an event of a socket
// libcurl does not watch (the peer closed an idle connection) takes it out
// then (Wait). A closed socket leaves the set by itself. Sockets libcurl did
// not open through the engine (the resolver's) are added and removed as
// libcurl says.
void HttpEngine::Impl::Watch(curl_socket_t fd, uint32_t events) {
  const int ep = epoll_fd.get();
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  auto known = sockets.open.find(fd);
  if (known == sockets.open.end()) {
    if (events == 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    } else if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    return;
  }
  SocketRegistry::Socket& s = known->second;
  s.curl_watches = events != 0;
  if (events == 0 || events == s.in_set) return;
  if (epoll_ctl(ep, s.in_set == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) ==
      0) {
    s.in_set = events;
  }
}

int HttpEngine::Impl::OnTimer(CURLM*, long timeout_ms, void* user) {
  auto* im = static_cast<Impl*>(user);
  if (timeout_ms < 0) {
    im->curl_due.reset();
  } else {
    im->curl_due = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void HttpEngine::Impl::DriveCurl() {
  int running = 0;
  for (size_t i = 0; i < ready_events; i++) {
    uint32_t got = events[i].events;
    int mask =
        ((got & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0 ? CURL_CSELECT_IN : 0) |
        ((got & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
        ((got & EPOLLERR) != 0 ? CURL_CSELECT_ERR : 0);
    curl->multi_socket_action(multi.get(), events[i].data.fd, mask, &running);
  }
  ready_events = 0;
  // The timer is one-shot: libcurl sets it again while it wants one. While
  // exchanges are in flight it is driven at least every kBusyWaitMs anyway.
  auto now = std::chrono::steady_clock::now();
  bool due = curl_due && *curl_due <= now;
  bool overdue = !transfers.empty() &&
                 now - curl_driven >= std::chrono::milliseconds(kBusyWaitMs);
  if (due || overdue) {
    curl_due.reset();
    curl_driven = now;
    curl->multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
  }
  int pending = 0;
  while (CURLMsg* msg = curl->multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE) Done(msg->easy_handle, msg->data.result);
  }
}

void HttpEngine::Impl::WatchLimits() {
  if (transfers.empty()) return;
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<CURL*, std::string>> over;
  for (auto& [easy, t] : transfers) {
    if (now < t->watch.next_look()) continue;
    std::string cause = t->watch.Look(now, Sample(*t, &sockets));
    if (!cause.empty()) over.emplace_back(easy, std::move(cause));
  }
  for (auto& [easy, cause] : over) Fail(easy, cause);
}

// Until libcurl, a timer or another thread needs the engine. With nothing in
// flight there is nothing to time out, so an idle engine sleeps until Wake();
// libcurl's timer shortens the wait when a transfer needs it, and so does the
// next look of an exchange's watch.
long HttpEngine::Impl::WaitMs() {
  slot_free.store(transfers.size() < slots);
  bool handed_in = false;
  {
    MutexLock lock(mu);
    handed_in = !incoming_jobs.empty() || !incoming_timers.empty() ||
                !incoming_ready.empty() || !incoming_wakes.empty();
  }
  if (handed_in || CanStartQueued() || CanSendPrepared()) {
    return 0;
  }
  long wait_ms = transfers.empty() ? kIdleWaitMs : kBusyWaitMs;
  if (curl_due) {
    auto until = std::chrono::ceil<std::chrono::milliseconds>(
                     *curl_due - std::chrono::steady_clock::now())
                     .count();
    wait_ms = std::clamp<long>(until, 0, wait_ms);
  }
  if (!transfers.empty()) {
    auto now = std::chrono::steady_clock::now();
    for (auto& [easy, t] : transfers) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(
                       t->watch.next_look() - now)
                       .count();
      wait_ms = std::clamp<long>(until, 0, wait_ms);
    }
  }
  if (!timers.empty()) {
    // A clock that moves by jumps answers "until woken": its jump wakes us.
    std::optional<std::chrono::nanoseconds> left =
        options.clock->RealTimeUntil(timers.top().when);
    if (left) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      wait_ms = std::clamp<long>(until, 0, wait_ms);
    }
  }
  return wait_ms;
}

void HttpEngine::Impl::Run() {
  // Named for ps, top -H and the benchmarks' per-thread figures.
  pthread_setname_np(pthread_self(), "engine");
  // The records a turn makes (answers judged, attempts failed) go out in
  // one write when the turn ends.
  LogBatch batch;
  for (;;) {
    batch.Open(logger);
    if (!DrainInboxes()) break;
    FailAllOnCancel();
    RunDueTimers();
    StartJobs();
    DriveCurl();
    WatchLimits();
    long wait_ms = WaitMs();
    batch.Close();
    Wait(wait_ms);
  }
}

void HttpEngine::Impl::Wait(long wait_ms) {
  int n = epoll_wait(epoll_fd.get(), events.data(), kMaxEvents,
                     static_cast<int>(wait_ms));
  ready_events = 0;
  for (int i = 0; i < n; i++) {
    const int fd = events[i].data.fd;
    if (fd == wake_fd.get()) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = read(wake_fd.get(), &count, sizeof(count));
      continue;
    }
    auto known = sockets.open.find(fd);
    if (known != sockets.open.end() && !known->second.curl_watches) {
      // An idle connection left in the set (see Watch): its next exchange
      // adds it again.
      epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
      known->second.in_set = 0;
      continue;
    }
    events[ready_events++] = events[i];
  }
}

}  // namespace vorn
