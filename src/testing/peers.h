// Test helpers (header-only, linked into vorn_tests only): real peer
// processes on 127.0.0.1 started from tests/peers/ and ended by pid.
#ifndef VORN_TESTING_PEERS_H_
#define VORN_TESTING_PEERS_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vorn::testing {

using Json = nlohmann::ordered_json;

inline std::string SourceDir() { return VORN_SOURCE_DIR; }

// A child process started without a shell; killed by its pid on destruction.
class Child {
 public:
  // Starts argv with stdout on a pipe (readable through ReadLine).
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_) fclose(out_);
  }
  pid_t pid() const { return pid_; }
  // One line of the child's standard output, without its line feed.
  std::string ReadLine() {
    char buf[4096];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// tests/peers/http_peer.py: a scripted, recording HTTP(S) server.
class HttpPeer {
 public:
  struct Options {
    std::string cert, key;  // TLS when set
    double lifetime = 60;
  };
  explicit HttpPeer(const Json& script) : HttpPeer(script, Options()) {}
  HttpPeer(const Json& script, const Options& o) {
    WriteText(dir_ / "script.json", script.dump());
    std::vector<std::string> argv = {
        "python3",    SourceDir() + "/tests/peers/http_peer.py",
        "--script",   dir_ / "script.json",
        "--record",   record_,
        "--lifetime", std::to_string(o.lifetime)};
    if (!o.cert.empty()) {
      argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
    }
    child_ = std::make_unique<Child>(argv);
    std::string line = child_->ReadLine();
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  int port() const { return port_; }
  std::string Url(const std::string& path,
                  const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::istringstream in(ReadText(record_));
    for (std::string line; std::getline(in, line);) {
      out.push_back(Json::parse(line));
    }
    return out;
  }
  // Waits (bounded) until at least n requests were recorded.
  bool WaitRequests(size_t n, double seconds = 20) const {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string record_ = dir_ / "record.jsonl";
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Engine options without any proxy from the test's environment.
inline EngineOptions NoProxy() {
  EngineOptions o;
  o.proxy = ProxySettings();
  return o;
}

// A port that was free a moment ago on 127.0.0.1 (for peers that cannot be
// told to pick one themselves).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits (bounded) until something accepts connections on 127.0.0.1:port.
inline bool WaitListening(int port, double seconds = 20) {
  auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A real tinyproxy on 127.0.0.1, under `timeout` so that it ends by itself.
class TinyProxy {
 public:
  explicit TinyProxy(double lifetime = 120) : port_(FreePort()) {
    WriteText(dir_ / "tinyproxy.conf",
              "Port " + std::to_string(port_) +
                  "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                  "MaxClients 50\nLogLevel Critical\nLogFile \"" +
                  (dir_ / "tinyproxy.log") + "\"\n");
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "timeout", std::to_string(static_cast<int>(lifetime)), "tinyproxy",
        "-d", "-c", dir_ / "tinyproxy.conf"});
    ok_ = WaitListening(port_);
  }
  bool ok() const { return ok_; }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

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
  Nginx(const std::string& cert, const std::string& key, double lifetime = 120)
      : port_(FreePort()) {
    std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
    if (!cert.empty()) listen += " ssl http2";
    WriteText(dir_ / "nginx.conf",
              "daemon off; user root; worker_processes 1; pid " +
                  (dir_ / "nginx.pid") + "; error_log " + (dir_ / "error.log") +
                  ";\nevents { worker_connections 1024; }\n"
                  "http { log_format rec '$server_protocol $request_method "
                  "$content_length $http_authorization';\n"
                  "access_log " +
                  (dir_ / "access.log") +
                  " rec;\n"
                  "client_body_temp_path " +
                  dir_.path() +
                  ";\n"
                  "client_max_body_size 0; keepalive_requests 100000;\n"
                  "server { " +
                  listen + ";\n" +
                  (cert.empty() ? ""
                                : "ssl_certificate " + cert +
                                      "; ssl_certificate_key " + key + ";\n") +
                  "location / { client_body_buffer_size 1m; "
                  "proxy_request_buffering off; return 204; } } }\n");
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "timeout", std::to_string(static_cast<int>(lifetime)), "nginx", "-p",
        dir_.path(), "-c", dir_ / "nginx.conf"});
    ok_ = WaitListening(port_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string AccessLog() const { return ReadText(dir_ / "access.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
  bool ok_ = false;
};

// The value of the first header with this name (case ignored), or "\x01"
// when absent.
inline std::string Header(const Json& req, const std::string& name) {
  for (auto& h : req["headers"]) {
    std::string k = h[0];
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
  }
  return "\x01";
}

inline std::string Base64Decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    size_t p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

inline std::string Body(const Json& req) {
  return Base64Decode(req["body_b64"].get<std::string>());
}

// Threads and open descriptors of this process.
inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }
inline size_t FdCount() { return CountEntries("/proc/self/fd"); }

// A CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl program.
struct TestCA {
  TempDir dir;
  std::string ca = dir / "ca.pem", cert = dir / "server.pem",
              key = dir / "server.key";
  bool ok = false;
  TestCA() {
    std::string d = dir.path();
    std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
        "/CN=vorn-test-ca"
        " -keyout ca.key -out ca.pem 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost"
        " -keyout server.key -out server.csr 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
        " -CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null";
    Child c({"sh", "-c", script + "; echo done"});
    ok = c.ReadLine() == "done";
  }
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_PEERS_H_
