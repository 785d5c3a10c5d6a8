// HttpEngine: every HTTP exchange of the program, driven by one libcurl multi
// handle on one engine thread.
//
// Callers hand in jobs. A job waits in the engine's own queue (not inside
// libcurl) until a slot is free; only then does the engine ask the job for
// its request, so a waiting job holds no body, no handle and no connection,
// and the exchange's time limits start when the exchange starts.
// Connections are pooled by the multi handle and reused across jobs. The
// engine thread sleeps in epoll on the sockets libcurl uses and is woken by
// a ready socket (which moves only the exchanges on it), by libcurl's timer,
// or by another thread handing something in.
//
// Slots: max_in_flight (8) exchanges at once, each on its own HTTP/1.1
// connection. Once an exchange has come back over HTTP/2 (offered over TLS,
// never over plain http), the server multiplexes: up to max_multiplexed
// exchanges then share its connection (new ones wait for it instead of
// opening their own); a later answer over HTTP/1.1 brings the slots back to
// max_in_flight. Whatever the protocol, at most kMaxStreamsInFlight exchanges
// send a streamed body (a PDF read while it is sent), and at most
// kMaxPreparing requests are being made off the engine thread at a time.
//
// The limits (exchange_limits.h) follow what an exchange is doing:
// connecting, a stall, the answer once the body has left, and a cap on a
// body that keeps moving. The engine looks at an exchange when one of its
// limits could pass, and in between at most every look_interval to see
// whether bytes moved (its libcurl counters and the socket's send queue);
// with nothing in flight it never wakes.
//
// The engine follows redirects itself (at most kMaxRedirects): 307/308 repeat
// the POST with its body. A 301, 302 or 303 is not followed, since going on
// would turn the POST into a GET without its body: that answer is the result,
// with its Location. The Authorization header goes along only while every hop
// stays on the first host or one of its subdomains and no hop has gone from
// https to plain http (once dropped it stays dropped: a secret never travels in
// the clear). Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case
// first, then lower case) and nothing else.
//
// Threads: Enqueue, After and Cancel may be called from any thread. The job
// and timer callbacks run on the engine thread, one at a time, and may call
// Enqueue and After themselves. They must not block for long (no disk, no
// child process): every exchange waits while they run. An exception escaping
// one of them is caught on the engine thread; a job's start then finishes the
// job with an error, anything else is dropped.
#ifndef VORN_UPLOAD_HTTP_H_
#define VORN_UPLOAD_HTTP_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "upload/exchange_limits.h"

namespace vorn {

// Attempts in flight at once. The API is a single host: eight exchanges keep
// a steady stream over a few reused connections (HTTP/1.1 clients commonly
// allow six to eight per host; over HTTP/2 they share one connection), while
// sockets, resolver threads and in-memory bodies stay bounded at eight
// whatever the burst. More would only queue inside the server.
inline constexpr size_t kMaxInFlight = 8;
// Exchanges in flight at once over one HTTP/2 connection: enough to fill a
// link of 50 ms round trip at a thousand small files a second, below the
// 100 streams libcurl and most servers allow. libcurl keeps to a lower limit
// the server announces by opening another connection (at most max_in_flight
// connections; beyond that the exchange waits inside libcurl).
inline constexpr size_t kMaxMultiplexed = 64;
inline constexpr size_t kMaxStreamsLimit = 100;
// Exchanges sending a streamed body at once (each holds a file and reads it
// on a disk worker while it is sent).
inline constexpr size_t kMaxStreamsInFlight = 8;
// Requests being made off the engine thread at once (see HttpJob::prepare):
// each may hold one disk worker, and the work pool is sized for this many
// plus the streamed bodies.
inline constexpr size_t kMaxPreparing = 8;
inline constexpr int kMaxRedirects = 10;
// Most bytes of an error answer's body kept in memory; the rest is counted
// and dropped as it arrives, so a server that streams an endless error page
// cannot fill the memory of the board.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// A request body produced elsewhere and handed over piece by piece (a file
// read by a disk worker), sent with the exact Content-Length size().
// Owned jointly by the request and whoever fills it; the engine calls
// Start, Read and Rewind on its thread only.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual int64_t size() const = 0;
  // Once, before the first Read. `wake` may be called from any thread, and
  // must be called after a Read returned 0 once bytes are at hand again.
  virtual void Start(std::function<void()> wake) = 0;
  // Copies up to n of the next bytes into buf and returns their count; 0
  // when none are at hand yet (the exchange waits for `wake`), or an error
  // that fails the exchange (e.g. the source changed size). Never blocks.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Back to the first byte, for a repeated POST.
  virtual void Rewind() = 0;
};

struct HttpRequest {
  std::string url;
  std::string body;  // sent from memory with its exact Content-Length
  // When set, the body comes from here instead of `body`.
  std::shared_ptr<BodyStream> stream;
  // Header lines the caller sets, name and value. Values holding a control
  // byte (below 0x20 except tab, or 0x7F) are refused before anything is sent
  // and the value is never echoed.
  std::vector<std::pair<std::string, std::string>> headers;
  // Time limits of the exchange, counted from the moment the engine starts
  // it; each redirect hop is held to them afresh. On real time, whatever
  // the engine's clock.
  ExchangeLimits limits;
};

struct HttpResponse {
  long status = 0;
  // The answer body for statuses outside 200..299 (as far as it arrived), at
  // most its first kMaxErrorBody bytes; 2xx bodies are discarded as they
  // arrive.
  std::string body;
  // Bytes of that body that arrived in all (body.size() and those dropped).
  int64_t body_size = 0;
  // For a 3xx answer that names one: its Location, resolved against the URL
  // it answered (an absolute URL).
  std::string location;
};

// What a cancellation gives as its reason: the cause of an exchange cut short
// by Cancel, and the reason a task stops.
inline constexpr char kCanceledReason[] = "context canceled";

// Attached to the error of an exchange that Cancel cut short or refused; find
// it with err.Find<Canceled>().
struct Canceled : ErrorDetail {};

using RequestReady = std::function<void(std::optional<HttpRequest>)>;

struct HttpJob {
  // Engine thread: the final answer, or the transport error whose text is
  // `POST "<url>": <cause>` (cause kCanceledReason after Cancel, the error
  // carrying Canceled; for a limit passed, what moved, e.g. "sent 2.6 of
  // 31.4 MB, then nothing moved for 30 s").
  std::function<void(Result<HttpResponse>)> finish;
  // Called on the engine thread, it hands `ready` on (the requests are made
  // off the engine thread) and returns at once. `ready` must be called
  // exactly once, from any thread, while the engine lives, with the request
  // to send or nullopt when the job has nothing to send (it has handled that
  // on its own). At most kMaxPreparing jobs are being prepared at a time,
  // and with those waiting prepared at most as many as there are slots, so
  // the next requests are made while the current ones are sent; a prepared
  // request goes out when a slot is free, and its time limits start then.
  std::function<void(RequestReady ready)> prepare;
};

struct ProxySettings {
  std::string http;      // for http:// targets; "" = direct
  std::string https;     // for https:// targets; "" = direct
  std::string no_proxy;  // libcurl's NO_PROXY list

  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy; the
  // first non-empty of each pair. ALL_PROXY is deliberately not read.
  static ProxySettings FromEnvironment();
};

struct EngineOptions {
  size_t max_in_flight = kMaxInFlight;
  // Slots once the server has answered over HTTP/2 (at most
  // kMaxStreamsLimit; below max_in_flight means max_in_flight).
  size_t max_multiplexed = kMaxMultiplexed;
  // The PEM bundle trusted for https instead of the system's roots; "" = the
  // system's bundle, /etc/ssl/certs/ca-certificates.crt. Either is read and
  // parsed once per engine, at its first TLS connection, not for every
  // connection.
  std::string ca_file;
  // A client certificate (PEM, may be followed by its chain) and its
  // unencrypted private key (PEM), the files' contents, sent when a server
  // asks for one; both "" = none. Held in memory so that no connection
  // reads a file.
  std::string client_cert_pem;
  std::string client_key_pem;
  ProxySettings proxy = ProxySettings::FromEnvironment();
  // Times After(); not owned, outlives the engine. The limits of an
  // exchange stay on real time, as libcurl's own timeouts do.
  Clock* clock = Clock::Real();
};

class HttpEngine {
 public:
  // Loads libcurl and starts the engine thread. The error names the library
  // when it cannot be loaded.
  static Result<std::unique_ptr<HttpEngine>> Start(EngineOptions options = {});

  // Stops the engine thread. Exchanges in flight are dropped, queued jobs and
  // pending timers are discarded without being called.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  void Enqueue(HttpJob job);
  // Runs fn on the engine thread once delay has passed on options.clock.
  void After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Aborts every exchange in flight at once (their jobs finish with the
  // cause kCanceledReason and Canceled); any request started later fails the
  // same way without being sent. Irreversible.
  void Cancel();
  bool cancelled() const;

  // Most exchanges that were ever in flight together, and most of them that
  // sent a streamed body together (for tests).
  size_t peak_in_flight() const;
  size_t peak_streams_in_flight() const;

 private:
  struct Impl;
  explicit HttpEngine(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::thread thread_;  // runs Impl::Run
};

// True when host equals parent or is one of its subdomains (ASCII case
// ignored). IP literals only match themselves.
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent);

}  // namespace vorn

#endif  // VORN_UPLOAD_HTTP_H_
