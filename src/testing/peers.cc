/*
 * Starts helper programs as child processes and talks to them over pipes, sockets and files in
 * temporary directories. Child owns one process and its two streams; the proxy and web server
 * wrappers write a configuration, start their program through Child and wait until its port
 * accepts connections. The scripted HTTP peers are instead driven by lines on stdin and go back to
 * a process-wide idle pool, guarded by a mutex, when their owner is destroyed. The remaining
 * functions read recorded requests, count threads and descriptors, and make certificates.
 */
#include "testing/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/thread_annotations.h"

extern char** environ;

namespace vorn::testing {

std::string SourceDir() { return VORN_SOURCE_DIR; }

// On failure the object stays usable but inert: pid_ is -1, ReadLine gives "" and WriteLine gives
// false.
Child::Child(const std::vector<std::string>& argv, bool with_stdin) {
  // stdin is a socket, so that writing to a peer that died fails instead of
  // raising SIGPIPE.
  int out[2], in[2] = {-1, -1};
  // Close-on-exec keeps these descriptors from leaking into other children; the dup2 actions below
  // give the child its own copies at 0 and 1.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (with_stdin &&
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
    // The destructor signals pid_ only when it is positive, so a failed start must not leave
    // another value here.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or ReadLine would never see end of file after
  // the child exits.
  close(out[1]);
  out_ = fdopen(out[0], "r");
  if (with_stdin) {
    // With the child's end held only by the child, sends fail once it is gone.
    close(in[0]);
    in_ = in[1];
  }
}

// Closes stdin first, so that a child reading it sees end of file, then signals and reaps the
// process. An exited child keeps its pid until it is waited for, which is why the signal comes
// before waitpid.
Child::~Child() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_) fclose(out_);
}

// Blocks until a line or end of file arrives. An empty line and end of file both give "", and a
// line longer than 4095 bytes comes back in pieces over several calls.
std::string Child::ReadLine() {
  char buf[4096];
  if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool Child::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  // send may take only part of the data, so the loop goes on from done. Without a stdin socket the
  // loop is skipped and the result is false, since data holds at least the line feed.
  while (in_ >= 0 && done < data.size()) {
    ssize_t n = send(in_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == data.size();
}

// A running http_peer.py in --control mode and the port it listens on.
struct HttpPeer::Process {
  std::string tls;  // "cert\tkey", empty for plain HTTP
  std::unique_ptr<Child> child;
  int port = 0;
};

namespace {

// Idle peer processes, by certificate, ended by pid when the test program
// exits (and by themselves when their stdin closes, should it crash). A
// forked copy of the program leaves them to the original.
struct IdlePeers {
  Mutex mu;
  // A multimap, because several peers with the same certificate can be idle at once.
  std::multimap<std::string, std::unique_ptr<HttpPeer::Process>> by_tls
      GUARDED_BY(mu);
  // The pid of the process that first calls Idle(), which is when the pool is built.
  pid_t owner = getpid();
  ~IdlePeers() {
    if (getpid() != owner) {
      // Releasing without deleting skips ~Child, which would otherwise signal processes that
      // belong to the parent. In the owner the map's own destruction ends them.
      for (auto& [tls, p] : by_tls) p.release();
    }
  }
};
IdlePeers& Idle() {
  static IdlePeers idle;
  return idle;
}

}  // namespace

HttpPeer::HttpPeer(const Json& script) : HttpPeer(script, Options()) {}

HttpPeer::HttpPeer(const Json& script, const Options& o) {
  std::string tls = o.cert.empty() ? "" : o.cert + "\t" + o.key;
  {
    // The lock covers only the search of the pool, so starting Python below does not hold up other
    // threads that create or destroy peers.
    IdlePeers& idle = Idle();
    MutexLock lock(idle.mu);
    auto it = idle.by_tls.find(tls);
    if (it != idle.by_tls.end()) {
      process_ = std::move(it->second);
      idle.by_tls.erase(it);
    }
  }
  if (!process_) {
    process_ = std::make_unique<Process>();
    process_->tls = tls;
    std::vector<std::string> argv = {
        "python3", SourceDir() + "/tests/peers/http_peer.py", "--control"};
    if (!o.cert.empty()) {
      argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
    }
    process_->child = std::make_unique<Child>(argv, true);
    std::string line = process_->child->ReadLine();
    // The peer's first line names its port: "PORT 8080" gives 8080. With no such line the port
    // stays 0.
    if (line.rfind("PORT ", 0) == 0) process_->port = std::stoi(line.substr(5));
  }
  // The script must be on disk before the control line names it. That line holds script path,
  // record path and lifetime, separated by tabs.
  WriteText(dir_ / "script.json", script.dump());
  // The peer answers once it serves the new script; a peer that died
  // answers nothing, and the test sees port 0.
  if (process_->child->WriteLine(dir_ / "script.json" + "\t" + record_ + "\t" +
                                 std::to_string(o.lifetime)) &&
      process_->child->ReadLine() == "READY") {
    port_ = process_->port;
  } else {
    // Ends the process now; the destructor then finds process_ empty and puts nothing into the
    // pool.
    process_.reset();
  }
}

HttpPeer::~HttpPeer() {
  if (!process_) return;
  IdlePeers& idle = Idle();
  MutexLock lock(idle.mu);
  // Copied first, because the process that holds the string is moved into the pool in the next
  // statement.
  std::string tls = process_->tls;
  idle.by_tls.emplace(tls, std::move(process_));
}

std::string HttpPeer::Url(const std::string& path, const std::string& host,
                          const std::string& scheme) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

// Reads the whole record again on each call, one JSON value per line. A record file that does not
// exist yet reads as empty text and gives no requests.
std::vector<Json> HttpPeer::Requests() const {
  std::vector<Json> out;
  std::istringstream in(ReadText(record_));
  for (std::string line; std::getline(in, line);) {
    out.push_back(Json::parse(line));
  }
  return out;
}

bool HttpPeer::WaitRequests(size_t n, double seconds) const {
  auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

EngineOptions NoProxy() {
  EngineOptions o;
  o.proxy = ProxySettings();
  return o;
}

// The port stays 0 when no listening socket could be made.
int FreePort() {
  int port = 0;
  int fd = ListenOnLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

int ListenOnLoopback(int* port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  // sin_port stays 0, which lets the kernel choose a port; getsockname then reads the choice back
  // into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool WaitListening(int port, double seconds) {
  auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // A new socket for each try, since a socket whose connect failed cannot portably be used
    // again.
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

TinyProxy::TinyProxy(double lifetime) : port_(FreePort()) {
  WriteText(dir_ / "tinyproxy.conf",
            "Port " + std::to_string(port_) +
                "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                "MaxClients 50\nLogLevel Critical\nLogFile \"" +
                (dir_ / "tinyproxy.log") + "\"\n");
  // The cast cuts off fractions, so 2.5 becomes "2". child_ is declared after dir_ and so is
  // destroyed first, while the directory still exists.
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "timeout", std::to_string(static_cast<int>(lifetime)), "tinyproxy", "-d",
      "-c", dir_ / "tinyproxy.conf"});
  ok_ = WaitListening(port_);
}

std::string TinyProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

Nginx::Nginx(const std::string& cert, const std::string& key, double lifetime)
    : port_(FreePort()) {
  std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
  if (!cert.empty()) listen += " ssl http2";
  // "daemon off" keeps nginx in the foreground, where timeout can end it. Each request is written
  // to two logs, one read by AccessLog and one by RequestsByConnection; the inner server logs
  // nothing, so that a request passed on to it is not counted twice.
  WriteText(dir_ / "nginx.conf",
            "daemon off; user root; worker_processes 1; pid " +
                (dir_ / "nginx.pid") + "; error_log " + (dir_ / "error.log") +
                ";\nevents { worker_connections 1024; }\n"
                "http { log_format rec '$server_protocol $request_method "
                "$content_length $http_authorization';\n"
                "log_format conn '$connection';\n"
                "access_log " +
                (dir_ / "access.log") +
                " rec;\n"
                "access_log " +
                (dir_ / "connections.log") +
                " conn;\n"
                "client_body_temp_path " +
                dir_.path() +
                ";\n"
                "client_max_body_size 0; keepalive_requests 100000;\n"
                "server { " +
                listen + ";\n" +
                (cert.empty() ? ""
                              : "ssl_certificate " + cert +
                                    "; ssl_certificate_key " + key + ";\n") +
                // nginx's own "return" answers before it reads a body, as
                // no real API does (and libcurl 7.88 can then leave an
                // HTTP/2 stream unfinished): the body is read in whole and
                // the request passed to a second server that answers 204.
                "location / { client_body_buffer_size 1m; proxy_pass "
                "http://unix:" +
                (dir_ / "sink.sock") +
                ":/; } }\n"
                "server { listen unix:" +
                (dir_ / "sink.sock") +
                "; access_log off; location / { return 204; } } }\n");
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "timeout", std::to_string(static_cast<int>(lifetime)), "nginx", "-p",
      dir_.path(), "-c", dir_ / "nginx.conf"});
  ok_ = WaitListening(port_);
}

std::string Nginx::AccessLog() const { return ReadText(dir_ / "access.log"); }

// Each log line is just a connection number, so equal lines are counted together: "3", "3", "4"
// give 3 -> 2 and 4 -> 1.
std::map<std::string, size_t> Nginx::RequestsByConnection() const {
  std::map<std::string, size_t> by;
  std::istringstream in(ReadText(dir_ / "connections.log"));
  for (std::string line; std::getline(in, line);) by[line]++;
  return by;
}

// Expects "headers" to be present as a list of [name, value] pairs. The "\x01" result keeps an
// absent header apart from one with an empty value.
std::string Header(const Json& req, const std::string& name) {
  for (auto& h : req["headers"]) {
    std::string k = h[0];
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
  }
  return "\x01";
}

std::string Base64Decode(const std::string& in) {
  static const std::string kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of unread bits in val minus 8, so a byte is ready once it reaches 0. For
  // "QQ==": the first Q (16) gives bits -2, the second gives val 1040 and bits 4, and 1040 >> 4 is
  // 65, "A"; the "=" then ends the loop.
  int val = 0, bits = -8;
  for (char c : in) {
    size_t p = kChars.find(c);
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

std::string Body(const Json& req) {
  return Base64Decode(req["body_b64"].get<std::string>());
}

// Names starting with a dot are not counted, and a directory that cannot be opened counts as 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}
size_t ThreadCount() { return CountEntries("/proc/self/task"); }
// Includes the descriptor opendir holds while counting, so compare two results rather than rely on
// one.
size_t FdCount() { return CountEntries("/proc/self/fd"); }

TestCA::TestCA() {
  std::string d = dir.path();
  // "set -e" ends the shell at the first failing step, so "done" is printed only when every file
  // was made. The subjectAltName extension is what lets clients accept the certificate for the
  // address as well as the name.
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

}  // namespace vorn::testing
