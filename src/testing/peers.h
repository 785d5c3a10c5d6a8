// Test helpers (linked into vorn_tests only): real peer processes on
// 127.0.0.1 started from tests/peers/ and ended by pid.
//
// Only the JSON library's forward declarations are included here; a test
// that builds scripts or reads requests includes <nlohmann/json.hpp> itself.
#ifndef VORN_TESTING_PEERS_H_
#define VORN_TESTING_PEERS_H_

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "upload/http.h"

namespace vorn::testing {

using Json = nlohmann::ordered_json;

// The source tree the tests were built from.
std::string SourceDir();

// A child process started without a shell; killed by its pid on destruction.
class Child {
 public:
  // Starts argv with stdout on a pipe (readable through ReadLine), and stdin
  // on a pipe (written through WriteLine) when with_stdin, else /dev/null.
  explicit Child(const std::vector<std::string>& argv, bool with_stdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // One line of the child's standard output, without its line feed.
  std::string ReadLine();
  // Writes line and a line feed to the child's standard input.
  bool WriteLine(const std::string& line);

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

// tests/peers/http_peer.py: a scripted, recording HTTP(S) server.
//
// Starting Python costs a good part of a second, so the server processes
// outlive the HttpPeer objects: a process whose HttpPeer is gone waits, idle,
// for the next HttpPeer with the same certificate in this test program, which
// gives it a new script, a new record file and fresh answer counts. Requests
// still hanging from the previous one are released then. Each HttpPeer alive
// at a time has a process of its own; they end with the test program (their
// stdin closes).
class HttpPeer {
 public:
  struct Options {
    std::string cert, key;  // TLS when set
    double lifetime = 60;   // how long a "hang" answer holds at most
  };
  explicit HttpPeer(const Json& script);
  HttpPeer(const Json& script, const Options& o);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path,
                  const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const;
  std::vector<Json> Requests() const;
  // Waits (bounded) until at least n requests were recorded.
  bool WaitRequests(size_t n, double seconds = 20) const;

  struct Process;

 private:
  TempDir dir_;
  std::string record_ = dir_ / "record.jsonl";
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Engine options without any proxy from the test's environment.
EngineOptions NoProxy();

// A port that was free a moment ago on 127.0.0.1 (for peers that cannot be
// told to pick one themselves).
int FreePort();

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, which goes
// to *port; with rcvbuf > 0 its receive buffer is set to that first (the
// accepted sockets inherit it). -1 when it cannot be made.
int ListenOnLoopback(int* port, int rcvbuf = 0);

// Waits (bounded) until something accepts connections on 127.0.0.1:port.
bool WaitListening(int port, double seconds = 20);

// A real tinyproxy on 127.0.0.1, under `timeout` so that it ends by itself.
class TinyProxy {
 public:
  explicit TinyProxy(double lifetime = 120);
  bool ok() const { return ok_; }
  std::string Url() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
  bool ok_ = false;
};

// A real nginx answering 204 to everything, with TLS and HTTP/2 when a
// certificate is given; its access log records protocol, method and the
// Authorization header. Ends by itself under `timeout`.
class Nginx {
 public:
  Nginx(const std::string& cert, const std::string& key, double lifetime = 120);
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string AccessLog() const;
  // Requests logged so far, by nginx's serial number of the connection.
  std::map<std::string, size_t> RequestsByConnection() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
  bool ok_ = false;
};

// The value of the first header with this name (case ignored), or "\x01"
// when absent.
std::string Header(const Json& req, const std::string& name);

std::string Base64Decode(const std::string& in);

std::string Body(const Json& req);

// Threads and open descriptors of this process.
size_t CountEntries(const char* dir);
size_t ThreadCount();
size_t FdCount();

// A CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl program.
struct TestCA {
  TempDir dir;
  std::string ca = dir / "ca.pem", cert = dir / "server.pem",
              key = dir / "server.key";
  bool ok = false;
  TestCA();
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_PEERS_H_
