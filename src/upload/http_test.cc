#include "upload/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/manual_clock.h"
#include "testing/peers.h"
#include "upload/curl_lib.h"
#include "upload/work_pool.h"

namespace vorn {
namespace {

using testing::Body;
using testing::Header;
using testing::HttpPeer;
using testing::Json;

using namespace std::chrono_literals;

EngineOptions Direct() { return testing::NoProxy(); }

std::unique_ptr<HttpEngine> StartEngine(EngineOptions o = Direct()) {
  auto e = HttpEngine::Start(std::move(o));
  EXPECT_TRUE(e.ok()) << e.error().text();
  return e.ok() ? std::move(*e) : nullptr;
}

HttpRequest Post(const std::string& url, std::string body = "{}",
                 std::string key = "k3y") {
  HttpRequest r;
  r.url = url;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"},
               {"Authorization", "Bearer " + key}};
  r.limits = ExchangeLimits::Each(10s);
  return r;
}

// A job whose request is made on the engine thread when the engine takes
// the job up.
HttpJob MadeAtOnce(std::function<std::optional<HttpRequest>()> make,
                   std::function<void(Result<HttpResponse>)> finish) {
  HttpJob job;
  job.finish = std::move(finish);
  job.prepare = [make = std::move(make)](RequestReady ready) { ready(make()); };
  return job;
}

Result<HttpResponse> Send(HttpEngine& e, HttpRequest req) {
  auto p = std::make_shared<std::promise<Result<HttpResponse>>>();
  e.Enqueue(
      MadeAtOnce([req] { return std::optional<HttpRequest>(req); },
                 [p](Result<HttpResponse> r) { p->set_value(std::move(r)); }));
  return p->get_future().get();
}

TEST(EngineLoad, MissingLibraryIsNamed) {
  auto r = LoadCurlFrom("libcurl-not-here.so.4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("load libcurl-not-here.so.4: ", 0), 0u)
      << r.error().text();
  auto ok = LoadCurl();
  ASSERT_TRUE(ok.ok()) << ok.error().text();
}

TEST(EngineWire, PostCarriesExactlyTheIntendedHeaders) {
  // Every answer sets a cookie; no later request may carry it back.
  HttpPeer peer(Json{{"*",
                      {Json{{"status", 204},
                            {"headers", {{"Set-Cookie", "sid=1; Path=/"}}}}}}});
  auto e = StartEngine();
  // Over 1 MiB: libcurl would otherwise add Expect: 100-continue.
  std::string big(1536 * 1024, 'x');
  for (const std::string& body :
       {std::string("{\"a\":1}"), std::string(), big}) {
    auto r = Send(*e, Post(peer.Url("/api/incident/generic"), body));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 204);
  }
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string bodies[] = {"{\"a\":1}", "", big};
  for (size_t i = 0; i < 3; i++) {
    const Json& q = reqs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(q["method"], "POST");
    EXPECT_EQ(q["path"], "/api/incident/generic");
    EXPECT_EQ(Body(q), bodies[i]);
    EXPECT_EQ(Header(q, "Content-Length"), std::to_string(bodies[i].size()));
    EXPECT_EQ(Header(q, "Transfer-Encoding"), "\x01");
    EXPECT_EQ(Header(q, "Expect"), "\x01");
    EXPECT_EQ(Header(q, "Accept"), "\x01");
    EXPECT_EQ(Header(q, "Cookie"), "\x01");
    EXPECT_EQ(Header(q, "Content-Type"), "application/json");
    EXPECT_EQ(Header(q, "Authorization"), "Bearer k3y");
    EXPECT_EQ(Header(q, "Accept-Encoding"), "gzip");
    EXPECT_EQ(Header(q, "User-Agent").rfind("libcurl/", 0), 0u);
    // Host, User-Agent, Content-Length, Accept-Encoding and ours: no more.
    EXPECT_EQ(q["headers"].size(), 6u) << q["headers"].dump();
  }
}

TEST(EngineAnswers, StatusAndBodyTable) {
  // An error body is kept up to kMaxErrorBody bytes and counted in full.
  std::string huge(kMaxErrorBody + 70000, 'h');
  struct Case {
    const char* name;
    Json answer;
    long status;
    std::string body;
    int64_t size = -1;  // -1: body.size()
  } cases[] = {
      {"201", {{"status", 201}, {"body", "made"}}, 201, ""},
      {"204", {{"status", 204}}, 204, ""},
      {"304", {{"status", 304}}, 304, ""},
      {"400", {{"status", 400}, {"body", "bad"}}, 400, "bad"},
      {"500-empty", {{"status", 500}}, 500, ""},
      {"500-oops", {{"status", 500}, {"body", "oops"}}, 500, "oops"},
      {"gzip",
       {{"status", 503}, {"body", "zipped <&>"}, {"gzip", true}},
       503,
       "zipped <&>"},
      {"mid-body-close",
       {{"status", 502},
        {"body", "0123456789abcdef"},
        {"close_mid_body", true}},
       502,
       "01234567"},
      {"redirect-without-location", {{"status", 302}}, 302, ""},
      {"huge",
       {{"status", 500}, {"body", huge}},
       500,
       huge.substr(0, kMaxErrorBody),
       static_cast<int64_t>(huge.size())},
      {"huge-gzip",
       {{"status", 500}, {"body", huge}, {"gzip", true}},
       500,
       huge.substr(0, kMaxErrorBody),
       static_cast<int64_t>(huge.size())},
  };
  Json script = Json::object();
  for (auto& c : cases) script[std::string("/") + c.name] = {c.answer};
  HttpPeer peer(script);
  auto e = StartEngine();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(*e, Post(peer.Url(std::string("/") + c.name)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body == c.body) << r->body.size();
    EXPECT_EQ(r->body_size,
              c.size >= 0 ? c.size : static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(r->location, "");
  }
}

Json Redirect(int status, const std::string& to) {
  return Json{{"status", status}, {"headers", {{"Location", to}}}};
}

TEST(EngineRedirects, MethodBodyAndAuthorizationAlongTheChain) {
  Json script = {
      // 307 and 308 keep POST and body; Authorization stays on the host
      // and its subdomains, and once dropped it stays dropped.
      {"/keep", {Redirect(307, "/keep2")}},
      {"/keep2", {Redirect(308, "http://sub.api.localhost:{port}/sub")}},
      {"/sub", {Redirect(307, "http://other.localhost:{port}/other")}},
      {"/other", {Redirect(307, "http://api.localhost:{port}/back")}},
      {"/back", {Json{{"status", 201}}}},
      // 301, 302 and 303 would continue as a GET without the body: they are
      // the answer, with their Location resolved, also after a 307.
      {"/g301", {Redirect(301, "/elsewhere")}},
      {"/g302", {Redirect(302, "https://api.localhost:{port}/x?y=1")}},
      {"/g303",
       {Json{{"status", 303},
             {"body", "see other"},
             {"headers", {{"Location", "../up"}}}}}},
      {"/g307", {Redirect(307, "/g301")}},
      // Endless loop.
      {"/loop", {Redirect(307, "/loop")}},
  };
  HttpPeer peer(script);
  auto e = StartEngine();

  auto r = Send(*e, Post(peer.Url("/keep", "api.localhost"), "payload"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const char* auth[] = {"Bearer k3y", "Bearer k3y", "Bearer k3y", "\x01",
                        "\x01"};
  for (size_t i = 0; i < reqs.size(); i++) {
    SCOPED_TRACE(reqs[i]["path"].get<std::string>());
    EXPECT_EQ(reqs[i]["method"], "POST");
    EXPECT_EQ(Body(reqs[i]), "payload");
    EXPECT_EQ(Header(reqs[i], "Content-Type"), "application/json");
    EXPECT_EQ(Header(reqs[i], "Authorization"), auth[i]);
  }

  struct Stop {
    const char* path;
    long status;
    std::string location, body;
    size_t requests;
  } stops[] = {
      {"/g301", 301, peer.Url("/elsewhere"), "", 1},
      {"/g302", 302, peer.Url("/x?y=1", "api.localhost", "https"), "", 1},
      {"/g303", 303, peer.Url("/up"), "see other", 1},
      {"/g307", 301, peer.Url("/elsewhere"), "", 2},
  };
  for (auto& c : stops) {
    SCOPED_TRACE(c.path);
    size_t before = peer.Requests().size();
    r = Send(*e, Post(peer.Url(c.path), "payload"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->location, c.location);
    EXPECT_EQ(r->body, c.body);
    reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), before + c.requests);
    for (size_t i = before; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i]["method"], "POST");
      EXPECT_EQ(Body(reqs[i]), "payload");
    }
  }

  std::string loop = peer.Url("/loop");
  r = Send(*e, Post(loop));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "POST \"" + loop + "\": stopped after 10 redirects");
  EXPECT_EQ(peer.Requests().size(), 5u + 5u + 11u);  // the first and 10 hops
}

TEST(EngineErrors, RequestsThatCannotBeSent) {
  HttpPeer peer(Json::object());
  auto e = StartEngine();
  struct Case {
    std::string url, key, want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "k",
       "POST \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://", "k", "POST \"http://\": invalid URL"},
      {peer.Url("/x"), "se\r\nX-Injected: 1",
       "POST \"" + peer.Url("/x") +
           "\": invalid header field value for \"Authorization\""},
      {peer.Url("/x"), std::string("tab\tok\x7f"),
       "POST \"" + peer.Url("/x") +
           "\": invalid header field value for \"Authorization\""},
      {peer.Url("/x"), std::string("nul\0", 4),
       "POST \"" + peer.Url("/x") +
           "\": invalid header field value for \"Authorization\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Send(*e, Post(c.url, "{}", c.key));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(peer.Requests().size(), 0u);
  // Nothing listens on port 1.
  auto r = Send(*e, Post("http://127.0.0.1:1/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("POST \"http://127.0.0.1:1/x\": ", 0), 0u)
      << r.error().text();
}

TEST(EngineTimeout, LimitStartsWithTheExchangeNotInTheQueue) {
  HttpPeer peer(Json{{"*", {Json{{"hang", true}}}}});
  EngineOptions o = Direct();
  o.max_in_flight = 1;
  auto e = StartEngine(o);
  using Clock = std::chrono::steady_clock;
  struct Seen {
    Clock::time_point started, ended;
    Error err;
  };
  std::vector<Seen> seen(3);
  std::promise<void> all;
  std::atomic<int> left{3};
  for (int i = 0; i < 3; i++) {
    e->Enqueue(MadeAtOnce(
        [&, i] {
          seen[i].started = Clock::now();
          HttpRequest r = Post(peer.Url("/hang"));
          r.limits = ExchangeLimits::Each(300ms);
          return std::optional<HttpRequest>(r);
        },
        [&, i](Result<HttpResponse> r) {
          seen[i].ended = Clock::now();
          seen[i].err = r.ok() ? Error() : r.error();
          if (--left == 0) all.set_value();
        }));
  }
  all.get_future().wait();
  for (auto& s : seen) {
    ASSERT_FALSE(s.err.ok());
    EXPECT_NE(s.err.text().find("sent 2 B, then no answer for 0.3 s"),
              std::string::npos)
        << s.err.text();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.ended -
                                                                    s.started)
                  .count();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
  }
  EXPECT_EQ(e->peak_in_flight(), 1u);
}

// A receiver on 127.0.0.1 that reads the request's first `read_first`
// bytes and then nothing more, with a small receive buffer so that a large
// body stalls in its middle. Closes when destroyed.
class StopsReading {
 public:
  explicit StopsReading(size_t read_first) {
    listener_ = testing::ListenOnLoopback(&port_, 64 * 1024);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this, read_first] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> buf(read_first);
      size_t got = 0;
      while (got < read_first) {
        ssize_t n = read(fd, buf.data() + got, read_first - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      stopped_.set_value(std::chrono::steady_clock::now());
      done_.get_future().wait();
      close(fd);
    });
  }
  ~StopsReading() {
    done_.set_value();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/p";
  }
  std::chrono::steady_clock::time_point StoppedAt() {
    return stopped_.get_future().get();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::promise<std::chrono::steady_clock::time_point> stopped_;
  std::promise<void> done_;
  std::thread thread_;
};

TEST(EngineLimits, AReceiverThatStopsReadingFailsOneStallLater) {
  StopsReading receiver(256 * 1024);
  auto e = StartEngine();
  HttpRequest r = Post(receiver.Url(), std::string(12 * 1000 * 1000, 'p'));
  r.limits = ExchangeLimits::Each(1s);
  auto result = Send(*e, r);
  auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(result.ok());
  std::string text = result.error().text();
  std::string prefix = "POST \"" + receiver.Url() + "\": sent ";
  std::string suffix = " of 12.0 MB, then nothing moved for 1 s";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_NE(text.find(suffix, prefix.size()), std::string::npos) << text;
  EXPECT_EQ(text.find(" 0 "), std::string::npos) << text;
  // The socket's buffers fill within a moment of the receiver's stop.
  EXPECT_GE(ended - receiver.StoppedAt(), 1s);
}

// Timers run in the order of their deadlines on the engine's clock, and not
// a nanosecond early: a probe due just before a deadline runs, and a second
// probe that it schedules (a later turn of the engine) still finds the
// later timer waiting. An idle engine wakes for the clock's jumps alone.
TEST(EngineTimers, RunInDeadlineOrderWhenTheClockReachesThem) {
  testing::ManualClock clock;
  EngineOptions o = Direct();
  o.clock = &clock;
  auto e = StartEngine(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(what);
      cv.notify_all();
    };
  };
  auto probe = [&](std::string what) {
    e->After(0s, [&, what] { e->After(0s, note(what)); });
  };
  auto ran_after = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [&] { return ran.size() >= n; });
    return ran;
  };
  e->After(2s, note("b"));
  e->After(1s, note("a"));
  e->After(2s, note("b, second"));
  clock.Advance(1s - 1ns);
  probe("probe 1");
  EXPECT_EQ(ran_after(1), std::vector<std::string>{"probe 1"});
  clock.Advance(1ns);
  EXPECT_EQ(ran_after(2), (std::vector<std::string>{"probe 1", "a"}));
  clock.Advance(1s - 1ns);
  probe("probe 2");
  EXPECT_EQ(ran_after(3),
            (std::vector<std::string>{"probe 1", "a", "probe 2"}));
  clock.Advance(1ns);
  EXPECT_EQ(ran_after(5), (std::vector<std::string>{"probe 1", "a", "probe 2",
                                                    "b", "b, second"}));
}

TEST(EngineCancel, AbortsInFlightAtOnceAndRefusesLaterRequests) {
  HttpPeer peer(Json{{"*", {Json{{"hang", true}}}}});
  auto e = StartEngine();
  auto p = std::make_shared<std::promise<Result<HttpResponse>>>();
  std::string url = peer.Url("/hang");
  e->Enqueue(
      MadeAtOnce([&] { return std::optional<HttpRequest>(Post(url)); },
                 [p](Result<HttpResponse> r) { p->set_value(std::move(r)); }));
  ASSERT_TRUE(peer.WaitRequests(1));
  auto t0 = std::chrono::steady_clock::now();
  e->Cancel();
  auto r = p->get_future().get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "POST \"" + url + "\": context canceled");
  EXPECT_NE(r.error().Find<Canceled>(), nullptr);
  r = Send(*e, Post(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "POST \"" + url + "\": context canceled");
  EXPECT_NE(r.error().Find<Canceled>(), nullptr);
  EXPECT_EQ(peer.Requests().size(), 1u);
}

// Six exchanges hang on sockets that never become ready; the answers on the
// others keep coming through the two slots left, and Cancel still reaches
// the hanging ones at once.
TEST(EngineSockets, ReadySocketsMoveWhileOthersHang) {
  HttpPeer peer(Json{{"/hang", {Json{{"hang", true}}}}});
  auto e = StartEngine();
  constexpr int kHanging = 6, kQuick = 20;
  std::mutex mu;
  std::condition_variable cv;
  int quick_ok = 0;
  std::vector<Error> hung;
  auto job = [&](std::string path, bool hangs) {
    std::string url = peer.Url(path);
    return MadeAtOnce([url] { return std::optional<HttpRequest>(Post(url)); },
                      [&, hangs](Result<HttpResponse> r) {
                        std::lock_guard<std::mutex> lock(mu);
                        if (hangs) {
                          hung.push_back(r.ok() ? Error() : r.error());
                        } else if (r.ok() && r->status == 204) {
                          quick_ok++;
                        }
                        cv.notify_all();
                      });
  };
  for (int i = 0; i < kHanging; i++) e->Enqueue(job("/hang", true));
  ASSERT_TRUE(peer.WaitRequests(kHanging));
  for (int i = 0; i < kQuick; i++) e->Enqueue(job("/quick", false));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return quick_ok == kQuick; }));
    EXPECT_TRUE(hung.empty());
  }
  e->Cancel();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return hung.size() == kHanging; }));
  for (const Error& err : hung) {
    EXPECT_NE(err.Find<Canceled>(), nullptr) << err.text();
    EXPECT_EQ(err.text(),
              "POST \"" + peer.Url("/hang") + "\": context canceled");
  }
  EXPECT_EQ(e->peak_in_flight(), kMaxInFlight);
}

// A raw HTTP/1.1 receiver that answers each request 204 on a kept-alive
// connection, then closes the connection once it has been idle for a tenth
// of a second, as servers do with idle keep-alive connections.
class ClosesIdleConnections {
 public:
  ClosesIdleConnections() {
    listener_ = testing::ListenOnLoopback(&port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] {
      for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
        connections_++;
        Serve(fd);
        close(fd);
      }
    });
  }
  ~ClosesIdleConnections() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/p";
  }
  int connections() const { return connections_.load(); }

 private:
  // Answers the requests of one connection (bodies of "{}") until it has
  // been idle for 100 ms.
  static void Serve(int fd) {
    std::string got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = got.find("\r\n\r\n")) != std::string::npos &&
             got.size() >= end + 4 + 2) {
        got.erase(0, end + 4 + 2);
        constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
        if (write(fd, kAnswer, sizeof kAnswer - 1) < 0) return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The time the engine thread has spent on a CPU so far.
std::chrono::nanoseconds EngineCpu() {
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "engine") continue;
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t ns = 0;
    schedstat >> ns;
    return std::chrono::nanoseconds(ns);
  }
  ADD_FAILURE() << "no engine thread";
  return {};
}

// The socket of a finished exchange is left in the engine's epoll set for
// the next one; when the peer closes it meanwhile, the engine takes it out
// instead of spinning on it, and the next exchange goes out on a new
// connection.
TEST(EngineSockets, AnIdleConnectionThePeerClosesLeavesTheEngineAsleep) {
  ClosesIdleConnections peer;
  auto e = StartEngine();
  for (int round = 1; round <= 2; round++) {
    auto r = Send(*e, Post(peer.Url()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(peer.connections(), round);
    std::this_thread::sleep_for(300ms);  // the peer has closed it
    auto before = EngineCpu();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(EngineCpu() - before, 50ms) << "round " << round;
  }
}

// Cancel lands while libcurl's timer and an engine timer are pending: the
// exchanges just handed to libcurl end as cancelled, the ones still queued
// are refused the same way, and the engine stops without running the timer.
TEST(EngineSockets, CancelWhileTimersArePending) {
  HttpPeer peer(Json{{"*", {Json{{"hang", true}}}}});
  auto e = StartEngine();
  std::atomic<bool> timer_ran{false};
  e->After(1h, [&] { timer_ran = true; });
  constexpr int kJobs = 12;
  std::vector<std::future<Result<HttpResponse>>> results;
  for (int i = 0; i < kJobs; i++) {
    auto p = std::make_shared<std::promise<Result<HttpResponse>>>();
    results.push_back(p->get_future());
    std::string url = peer.Url("/hang");
    e->Enqueue(MadeAtOnce(
        [url] { return std::optional<HttpRequest>(Post(url)); },
        [p](Result<HttpResponse> r) { p->set_value(std::move(r)); }));
  }
  e->Cancel();
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    Result<HttpResponse> r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Find<Canceled>(), nullptr) << r.error().text();
  }
  e.reset();
  EXPECT_FALSE(timer_ran.load());
}

TEST(EngineTls, VerifiesAgainstTheGivenRootsAndSpeaksHttp2) {
  testing::TestCA ca;
  ASSERT_TRUE(ca.ok);
  HttpPeer::Options po;
  po.cert = ca.cert;
  po.key = ca.key;
  HttpPeer peer(Json{{"*", {Json{{"status", 201}}}}}, po);
  std::string url = peer.Url("/api/incident/generic", "127.0.0.1", "https");

  EngineOptions trusted = Direct();
  trusted.ca_file = ca.ca;
  auto e = StartEngine(trusted);
  auto r = Send(*e, Post(url));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(Header(peer.Requests()[0], "Authorization"), "Bearer k3y");

  // The system's roots do not know the test CA.
  auto sys = StartEngine();
  r = Send(*sys, Post(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("POST \"" + url + "\": ", 0), 0u);
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(peer.Requests().size(), 1u);

  // A TLS server offering HTTP/2 gets it.
  testing::Nginx nginx(ca.cert, ca.key);
  ASSERT_TRUE(nginx.ok());
  r = Send(*e, Post("https://localhost:" + std::to_string(nginx.port()) + "/x",
                    std::string(3000, 'b')));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 204);
  for (int i = 0; i < 200 && nginx.AccessLog().empty(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(nginx.AccessLog(), "HTTP/2.0 POST 3000 Bearer k3y\n");
}

// The trusted bundle is read once per engine: a new connection (another
// host name, so nothing is reused) still trusts what was read, even after
// the file is gone; a new engine reads it again.
TEST(EngineTls, TheCaFileIsReadOncePerEngine) {
  testing::TestCA ca;
  ASSERT_TRUE(ca.ok);
  HttpPeer::Options po;
  po.cert = ca.cert;
  po.key = ca.key;
  HttpPeer peer(Json{{"*", {Json{{"status", 201}}}}}, po);
  std::string trusted = ca.dir / "trusted.pem";
  ASSERT_EQ(rename(ca.ca.c_str(), trusted.c_str()), 0);
  EngineOptions o = Direct();
  o.ca_file = trusted;
  auto e = StartEngine(o);
  auto r = Send(*e, Post(peer.Url("/a", "127.0.0.1", "https")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(unlink(trusted.c_str()), 0);
  r = Send(*e, Post(peer.Url("/b", "localhost", "https")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(peer.Requests().size(), 2u);

  auto fresh = StartEngine(o);
  r = Send(*fresh, Post(peer.Url("/c", "localhost", "https")));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("trusted.pem"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST(EngineProxy, EnvironmentVariablesAndTinyproxy) {
  // Upper case wins over lower case; ALL_PROXY is never read.
  struct Env {
    const char* name;
    const char* value;
  } env[] = {{"HTTP_PROXY", "http://upper:1"},
             {"http_proxy", "http://lower:1"},
             {"HTTPS_PROXY", ""},
             {"https_proxy", "http://lower-s:1"},
             {"NO_PROXY", ""},
             {"no_proxy", "example.org"},
             {"ALL_PROXY", "http://all:1"},
             {"all_proxy", "http://all:1"}};
  for (auto& v : env) setenv(v.name, v.value, 1);
  ProxySettings p = ProxySettings::FromEnvironment();
  for (auto& v : env) unsetenv(v.name);
  EXPECT_EQ(p.http, "http://upper:1");
  EXPECT_EQ(p.https, "http://lower-s:1");
  EXPECT_EQ(p.no_proxy, "example.org");
  ProxySettings none = ProxySettings::FromEnvironment();
  EXPECT_EQ(none.http + none.https + none.no_proxy, "");

  testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  testing::TestCA ca;
  ASSERT_TRUE(ca.ok);
  HttpPeer plain(Json::object());
  HttpPeer::Options po;
  po.cert = ca.cert;
  po.key = ca.key;
  HttpPeer tls(Json::object(), po);

  EngineOptions o;
  o.ca_file = ca.ca;
  o.proxy.http = proxy.Url();
  o.proxy.https = proxy.Url();
  auto e = StartEngine(o);
  auto r = Send(*e, Post(plain.Url("/via")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  r = Send(*e, Post(tls.Url("/tunnel", "127.0.0.1", "https")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // tinyproxy marks what it forwards with Via; CONNECT leaves TLS alone.
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_NE(Header(plain.Requests()[0], "Via").find("tinyproxy"),
            std::string::npos);
  EXPECT_EQ(Header(plain.Requests()[0], "Authorization"), "Bearer k3y");
  ASSERT_EQ(tls.Requests().size(), 1u);
  EXPECT_EQ(Header(tls.Requests()[0], "Via"), "\x01");
  EXPECT_EQ(Header(tls.Requests()[0], "Authorization"), "Bearer k3y");

  // NO_PROXY exceptions go direct.
  o.proxy.no_proxy = "127.0.0.1";
  auto direct = StartEngine(o);
  r = Send(*direct, Post(plain.Url("/direct")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(plain.Requests().size(), 2u);
  EXPECT_EQ(Header(plain.Requests()[1], "Via"), "\x01");
}

TEST(EngineBurst, ThousandsOfJobsKeepThreadsAndDescriptorsBounded) {
  HttpPeer peer(Json::object(), HttpPeer::Options{"", "", 300});
  auto e = StartEngine();
  const int kJobs = 2000;
  std::atomic<int> ok{0}, left{kJobs};
  std::promise<void> all;
  size_t threads_before = testing::ThreadCount();
  size_t fds_before = testing::FdCount();
  std::atomic<size_t> max_threads{0}, max_fds{0};
  std::string url = peer.Url("/burst");
  for (int i = 0; i < kJobs; i++) {
    e->Enqueue(MadeAtOnce(
        [&] {
          max_threads = std::max(max_threads.load(), testing::ThreadCount());
          max_fds = std::max(max_fds.load(), testing::FdCount());
          return std::optional<HttpRequest>(Post(url));
        },
        [&](Result<HttpResponse> r) {
          if (r.ok() && r->status == 204) ok++;
          if (--left == 0) all.set_value();
        }));
  }
  ASSERT_EQ(all.get_future().wait_for(240s), std::future_status::ready);
  EXPECT_EQ(ok.load(), kJobs);
  EXPECT_LE(e->peak_in_flight(), kMaxInFlight);
  EXPECT_EQ(e->peak_in_flight(), kMaxInFlight);
  // The engine thread only (IP literal: no resolver threads).
  EXPECT_LE(max_threads.load(), threads_before + 2);
  EXPECT_LE(max_fds.load(), fds_before + 2 * kMaxInFlight + 4);
  EXPECT_EQ(peer.Requests().size(), static_cast<size_t>(kJobs));
}

// A streamed body whose bytes are always at hand.
class MemoryStream : public BodyStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  void Start(std::function<void()>) override {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Rewind() override { pos_ = 0; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A burst against a real nginx: over HTTP/1.1 eight exchanges at a time on
// at most eight connections; once nginx has answered over HTTP/2, 64 at a
// time on one connection. Either way at most eight streamed bodies are sent
// and at most eight requests are made on other threads at once.
TEST(EngineMultiplex, SlotsFollowTheProtocolAndStreamsStayBounded) {
  testing::TestCA ca;
  ASSERT_TRUE(ca.ok);
  struct Case {
    const char* name;
    bool tls;
    size_t peak;
    size_t most_connections;
  };
  for (const Case& c : {Case{"http/1.1", false, kMaxInFlight, kMaxInFlight},
                        Case{"http/2", true, kMaxMultiplexed, 1}}) {
    SCOPED_TRACE(c.name);
    testing::Nginx nginx(c.tls ? ca.cert : "", c.tls ? ca.key : "");
    ASSERT_TRUE(nginx.ok());
    EngineOptions o = Direct();
    o.ca_file = ca.ca;
    auto e = StartEngine(o);
    WorkPool pool;
    std::string url = std::string(c.tls ? "https" : "http") +
                      "://127.0.0.1:" + std::to_string(nginx.port()) + "/x";
    // Requests made at once on the engine thread first (the first
    // 2 * kMaxStreamsInFlight streamed, so that a turn prepares a full set of
    // streams and sends them together; then every third, like a PDF), then
    // requests made on disk workers, like the JSON bodies.
    const int kStarted = 600, kPrepared = 300, kJobs = kStarted + kPrepared;
    std::atomic<int> ok{0}, left{kJobs}, preparing{0}, most_preparing{0};
    std::promise<void> all;
    std::mutex failed_mu;
    std::string failed;  // the first failure, for the report
    auto finish = [&](Result<HttpResponse> r) {
      if (r.ok() && r->status == 204) {
        ok++;
      } else {
        std::lock_guard<std::mutex> lock(failed_mu);
        if (failed.empty()) {
          failed =
              r.ok() ? "status " + std::to_string(r->status) : r.error().text();
        }
      }
      if (--left == 0) all.set_value();
    };
    for (int i = 0; i < kStarted; i++) {
      e->Enqueue(MadeAtOnce(
          [url, i] {
            HttpRequest r = Post(url, "{\"n\":1}");
            if (i < 2 * static_cast<int>(kMaxStreamsInFlight) || i % 3 == 0) {
              r.stream = std::make_shared<MemoryStream>(std::string(5000, 'p'));
            }
            return std::optional<HttpRequest>(std::move(r));
          },
          finish));
    }
    for (int i = 0; i < kPrepared; i++) {
      HttpJob job;
      job.finish = finish;
      job.prepare = [&, url](RequestReady ready) {
        int now = ++preparing;
        most_preparing = std::max(most_preparing.load(), now);
        pool.Submit([&, url, ready = std::move(ready)] {
          preparing--;
          ready(Post(url, "{\"n\":2}"));
        });
      };
      e->Enqueue(std::move(job));
    }
    ASSERT_EQ(all.get_future().wait_for(120s), std::future_status::ready);
    EXPECT_EQ(ok.load(), kJobs) << failed;
    // At most the protocol's slots; over HTTP/2 more than HTTP/1.1's (a
    // turn prepares at most kMaxPreparing, so on loopback, where answers
    // come back within a few turns, the peak need not reach every slot).
    EXPECT_LE(e->peak_in_flight(), c.peak);
    EXPECT_GE(e->peak_in_flight(), c.tls ? kMaxInFlight + 1 : kMaxInFlight);
    EXPECT_LE(e->peak_streams_in_flight(), kMaxStreamsInFlight);
    if (c.tls) {
      EXPECT_EQ(e->peak_streams_in_flight(), kMaxStreamsInFlight);
    }
    EXPECT_LE(most_preparing.load(), static_cast<int>(kMaxPreparing));
    std::map<std::string, size_t> by_conn;
    for (int i = 0; i < 500; i++) {
      by_conn = nginx.RequestsByConnection();
      size_t logged = 0;
      for (auto& [conn, n] : by_conn) logged += n;
      if (logged == kJobs) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(by_conn.size(), 1u);
    EXPECT_LE(by_conn.size(), c.most_connections);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Leaving https for plain http drops the key, even on the same host.
TEST(EngineRedirects, LeavingHttpsDropsAuthorization) {
  testing::TestCA ca;
  ASSERT_TRUE(ca.ok);
  HttpPeer plain(Json{{"/down", {Json{{"status", 201}}}}});
  HttpPeer::Options po;
  po.cert = ca.cert;
  po.key = ca.key;
  std::string down = plain.Url("/down");
  HttpPeer tls(
      Json{{"/up", {Redirect(307, "/up2")}}, {"/up2", {Redirect(308, down)}}},
      po);
  EngineOptions o = Direct();
  o.ca_file = ca.ca;
  auto e = StartEngine(o);
  auto r = Send(*e, Post(tls.Url("/up", "127.0.0.1", "https"), "payload"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto secure = tls.Requests();
  auto clear = plain.Requests();
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(Header(clear[0], "Authorization"), "\x01");
  EXPECT_EQ(Body(clear[0]), "payload");
  ASSERT_EQ(secure.size(), 2u);
  EXPECT_EQ(Header(secure[0], "Authorization"), "Bearer k3y");
  EXPECT_EQ(Header(secure[1], "Authorization"), "Bearer k3y");
}

}  // namespace
}  // namespace vorn
