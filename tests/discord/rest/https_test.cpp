// The REST client over real HTTPS: the program's HTTPS client against a TLS
// server of the test's own on 127.0.0.1, with a CA made at test time, and
// through a CONNECT proxy of the test's own. Rate-limit waits use a fake
// clock.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif


#include <fstream>
#include <atomic>
#include <condition_variable>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "connect_proxy.h"
#include "discord/rest/rest_client.h"
#include "http/https_transport.h"
#ifndef _WIN32
#include "h2_server.h"
#endif
#include "https_server.h"
#include "listener.h"
#include "one_way_gate.h"
#include "rest_fakes.h"
#include "test_ca.h"
#include "test_os.h"

namespace {

using namespace discord::rest;
using namespace std::chrono_literals;
using resttest::HttpsServer;
using resttest::ServerRequest;
using resttest::ServerResponse;

using Env = std::map<std::string, std::string>;

net::EnvLookup LookupIn(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class HttpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCa();
    leaf_ = new testsupport::TestCa::Leaf(ca_->Issue("server", {"127.0.0.1", "discord.com"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  // A server answering each request with h(request).
  void Serve(HttpsServer::Handler h) {
    server_ = std::make_unique<HttpsServer>(leaf_->cert_file, leaf_->key_file, std::move(h));
    origin_ = server_->Origin();
  }

  // A client of the server last started, authorised with "Bot " + token.
  RestClient& Client(Env env = {}, http::HttpsOptions options = {}, std::string origin = "", std::string token = "t0ken") {
    if (!env.count("SSL_CERT_FILE")) env["SSL_CERT_FILE"] = ca_->ca_file();
    options.env = LookupIn(env);
    RestSettings s;
    s.api_origin = origin.empty() ? origin_ : origin;
    client_ = std::make_unique<RestClient>("Bot " + token, [] { return 0; }, nullptr, s,
                                           std::shared_ptr<http::Transport>(http::NewHttpsTransport(options)), &clock_);
    return *client_;
  }

  static testsupport::TestCa* ca_;
  static testsupport::TestCa::Leaf* leaf_;
  resttest::FakeClock clock_{Instant(std::chrono::seconds(1704164645))};
  std::unique_ptr<HttpsServer> server_;
  std::string origin_;
  std::unique_ptr<RestClient> client_;
};

testsupport::TestCa* HttpsTest::ca_ = nullptr;
testsupport::TestCa::Leaf* HttpsTest::leaf_ = nullptr;

ServerResponse Created(std::string body = R"({"id":"7","channel_id":"42","content":"hello"})") {
  return ServerResponse{200, "OK", {{"Content-Type", "application/json"}}, std::move(body)};
}

// A server handler answering a message with that content, gzip-compressed
// when the request asks for gzip.
HttpsServer::Handler GzipWhenAsked(const std::string& content) {
  return [content](const ServerRequest& r) {
    ServerResponse resp = Created(R"({"id":"1","content":")" + content + R"("})");
    resp.gzip = r.Header("Accept-Encoding") == "gzip";
    return resp;
  };
}

// A server handler that holds each request until `count` more have arrived
// (or 10 s have passed), so that answering proves they were all in flight at
// once. It answers Created(), or 503 when the wait ran out. The handler owns
// its state: the server's threads may outlive the test's body.
HttpsServer::Handler Gate(int count) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  return [state, count](const ServerRequest&) {
    std::unique_lock<std::mutex> lock(state->mu);
    const int round = state->arrived++ / count;
    state->cv.notify_all();
    ServerResponse r = Created();
    if (!state->cv.wait_for(lock, 10s, [&] { return state->arrived >= (round + 1) * count; })) r.status = 503;
    return r;
  };
}

// A handler that answers the first request at once (it teaches the client
// the place's protocol) and holds each later one as Gate(count) does.
HttpsServer::Handler FirstAtOnceThenGate(int count) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [first, gate = Gate(count)](const ServerRequest& r) { return first->exchange(false) ? Created() : gate(r); };
}

// Posts into channels first..first+count-1 from a thread each, all let go
// at once; returns how many succeeded.
int PostFromThreads(RestClient& c, int first, int count) {
  std::atomic<int> ok{0};
  testsupport::OneWayGate go;
  std::vector<std::thread> posters;
  for (int i = first; i < first + count; ++i) {
    posters.emplace_back([&c, &ok, &go, i] {
      go.Wait();
      auto m = c.PostMessage(std::to_string(i), "x");
      if (m.ok()) {
        ++ok;
      } else {
        ADD_FAILURE() << m.error().text();
      }
    });
  }
  go.Open();
  for (std::thread& t : posters) t.join();
  return ok;
}

TEST_F(HttpsTest, PostIsSentExactly) {
  Serve([](const ServerRequest&) { return Created(); });
  RestClient& c = Client();
  auto m = c.PostMessage("42", "hello <you>");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->id, "7");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ServerRequest& r = reqs[0];
  EXPECT_EQ(r.Line(), "POST /api/v9/channels/42/messages HTTP/1.1");
  const std::string body =
      R"({"content":"hello \u003cyou\u003e","embeds":null,"tts":false,"components":null,"sticker_ids":null})";
  EXPECT_EQ(r.body, body);
  // Exactly these headers: ours and what the HTTPS client adds by itself.
  std::set<std::string> names;
  for (size_t pos = r.head.find("\r\n") + 2; pos < r.head.size() - 2;) {
    size_t end = r.head.find("\r\n", pos);
    names.insert(r.head.substr(pos, r.head.find(':', pos) - pos));
    pos = end + 2;
  }
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Authorization", "Content-Type", "User-Agent", "Accept-Encoding",
                                          "Content-Length"}));
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(r.Header("Authorization"), "Bot t0ken");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "DiscordBot (https://github.com/replybot/replybot, v0.1.0)");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));

  // A GET has no body and no Content-Type.
  ASSERT_TRUE(c.SendRequest("GET", c.ApiBase() + "gateway").ok());
  ServerRequest g = server_->requests().back();
  EXPECT_EQ(g.Line(), "GET /api/v9/gateway HTTP/1.1");
  EXPECT_EQ(g.Header("Content-Type"), "");
  EXPECT_EQ(g.Header("Content-Length"), "");
  EXPECT_EQ(g.body, "");
}

TEST_F(HttpsTest, RateLimitHeadersDelayTheNextPostToThatChannelOnly) {
  std::atomic<int> n{0};
  Serve([&](const ServerRequest&) {
    ServerResponse r = Created();
    if (n++ == 0) r.headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "2.5"}};
    return r;
  });
  RestClient& c = Client();
  ASSERT_TRUE(c.PostMessage("1", "a").ok());
  ASSERT_TRUE(c.PostMessage("2", "b").ok());
  ASSERT_TRUE(c.PostMessage("1", "c").ok());
  EXPECT_EQ(clock_.sleeps(), (std::vector<Nanos>{2500ms}));
  EXPECT_EQ(server_->connections(), 1);  // one connection, reused
}

TEST_F(HttpsTest, StatusHandling) {
  struct Case {
    ServerResponse answer;
    std::string error;  // "" for success
    int attempts;
  } cases[] = {
      {{201, "Created", {}, "{}"}, "", 1},
      {{204, "No Content", {}, ""}, "", 1},
      {{202, "Accepted", {}, "later"}, "HTTP 202 Accepted, later", 1},
      {{401, "Unauthorized", {}, R"({"message": "401: Unauthorized", "code": 0})"},
       R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})", 1},
      {{404, "Nope", {}, "x"}, "HTTP 404 Not Found, x", 1},     // the standard phrase, whatever the server says
      {{599, "Custom", {}, "y"}, "HTTP 599 Custom, y", 1},      // no standard phrase: the server's
      {{502, "Bad Gateway", {}, "down"}, "Exceeded Max retries HTTP 502 Bad Gateway, down", 4},
      {{200, "OK", {{"X-RateLimit-Remaining", "abc"}}, "{}"}, R"(strconv.ParseInt: parsing "abc": invalid syntax)", 1},
      {{200, "OK", {{"X-RateLimit-Remaining", "99999999999"}}, "{}"},
       R"(strconv.ParseInt: parsing "99999999999": value out of range)", 1},
  };
  for (const Case& k : cases) {
    Serve([&](const ServerRequest&) { return k.answer; });
    RestClient& c = Client();
    RestResponse r = c.SendRequest("POST", c.ApiBase() + "channels/9/messages");
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << k.answer.status << ": " << r.error.text();
    } else {
      ASSERT_FALSE(r.ok()) << k.answer.status;
      EXPECT_EQ(r.error.text(), k.error);
    }
    EXPECT_EQ(server_->requests().size(), static_cast<size_t>(k.attempts)) << k.answer.status;
  }
}

TEST_F(HttpsTest, TooManyRequestsThenSuccess) {
  std::atomic<int> n{0};
  Serve([&](const ServerRequest&) {
    if (n++ < 2) return ServerResponse{429, "Too Many Requests", {}, R"({"retry_after":1.5,"message":"slow"})"};
    return Created();
  });
  RestClient& c = Client();
  ASSERT_TRUE(c.PostMessage("1", "a").ok());
  EXPECT_EQ(server_->requests().size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Nanos>{1500ms, 1500ms}));
}

TEST_F(HttpsTest, GzipAnswers) {
  const std::string big(100000, 'a');
  Serve(GzipWhenAsked(big));
  RestClient& c = Client();
  auto m = c.PostMessage("1", "x");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->content, big);

  // An answer that unpacks beyond the body limit fails instead of filling memory.
  http::HttpsOptions small;
  small.max_body_bytes = 50000;
  RestClient& limited = Client({}, small);
  RestResponse r = limited.SendRequest("GET", limited.ApiBase() + "gateway");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find("response body larger than 50000 bytes"), std::string::npos) << r.error.text();
}

TEST_F(HttpsTest, BadGzipFailsTheRead) {
  Serve([](const ServerRequest&) {
    return ServerResponse{200, "OK", {{"Content-Encoding", "gzip"}}, "definitely not gzip"};
  });
  RestClient& c = Client();
  RestResponse r = c.SendRequest("GET", c.ApiBase() + "gateway");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text().rfind("Get \"" + c.ApiBase() + "gateway\": ", 0), 0u) << r.error.text();
}

TEST_F(HttpsTest, ThroughAConnectProxyToDiscordsOrigin) {
  Serve([](const ServerRequest&) { return Created(); });
  testsupport::ConnectProxy proxy(server_->port());
  // Upper-case name first; the lower-case one is ignored when both are set.
  RestClient& c = Client({{"HTTPS_PROXY", proxy.Url()}, {"https_proxy", "http://127.0.0.1:1"}}, {},
                         "https://discord.com/");
  auto m = c.PostMessage("42", "hello");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"discord.com:443"}));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Line(), "POST /api/v9/channels/42/messages HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("Host"), "discord.com");
}

TEST_F(HttpsTest, NoProxyBypassesTheProxy) {
  Serve([](const ServerRequest&) { return Created(); });
  testsupport::ConnectProxy proxy;  // tunnels to 127.0.0.1 targets itself
  RestClient& direct = Client({{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}});
  ASSERT_TRUE(direct.PostMessage("1", "a").ok());
  EXPECT_TRUE(proxy.targets().empty());

  // The lower-case names alone work too.
  RestClient& lower = Client({{"https_proxy", proxy.Url()}});
  ASSERT_TRUE(lower.PostMessage("1", "a").ok());
  EXPECT_EQ(proxy.targets().size(), 1u);
  RestClient& bypass = Client({{"https_proxy", proxy.Url()}, {"no_proxy", "localhost,127.0.0.1"}});
  ASSERT_TRUE(bypass.PostMessage("1", "a").ok());
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(HttpsTest, TransportFailuresAreNotRetried) {
  // The server holds its answer until the client has given up. The limit is
  // short for the test, yet long enough for the request to arrive on a
  // loaded machine under Wine (300 ms was not). The handler owns its gate:
  // the server's thread may outlive the test's body.
  auto answer = std::make_shared<testsupport::OneWayGate>();
  Serve([answer](const ServerRequest&) {
    answer->Wait();
    return Created();
  });
  http::HttpsOptions fast;
  fast.request_timeout = 2s;
  RestClient& c = Client({}, fast);
  RestResponse r = c.SendRequest("POST", c.ApiBase() + "channels/1/messages");
  answer->Open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Post \"" + c.ApiBase() +
                                "channels/1/messages\": context deadline exceeded (Client.Timeout exceeded while "
                                "awaiting headers)");
  EXPECT_EQ(server_->requests().size(), 1u);

  const testsupport::RefusingPort nobody_there;
  const std::string refused = "https://127.0.0.1:" + std::to_string(nobody_there.port()) + "/";
  RestClient& nobody = Client({}, {}, refused);
  r = nobody.SendRequest("GET", nobody.ApiBase() + "gateway");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text().rfind("Get \"" + refused + "api/v9/gateway\": dial tcp 127.0.0.1:" +
                                     std::to_string(nobody_there.port()) + ": ",
                                 0),
            0u)
      << r.error.text();

  RestClient& bad_url = Client();
  r = bad_url.SendRequest("GET", "ftp://127.0.0.1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
}

TEST_F(HttpsTest, TrustComesFromTheNamedBundleOnly) {
  Serve([](const ServerRequest&) { return Created(); });
  // An empty bundle replaces the system roots and trusts nobody.
  const std::string empty = ca_->dir() + "/empty.pem";
  FILE* f = std::fopen(empty.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  RestClient& c = Client({{"SSL_CERT_FILE", empty}});
  RestResponse r = c.SendRequest("GET", c.ApiBase() + "gateway");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(server_->requests().empty());

  // The system roots alone do not know the test CA either.
  RestClient& system = Client({{"SSL_CERT_FILE", ""}});
  EXPECT_FALSE(system.SendRequest("GET", system.ApiBase() + "gateway").ok());
}

TEST_F(HttpsTest, TlsHandshakeLimit) {
  // A listener that accepts and never speaks TLS.
  int port = 0;
  int fd = testsupport::ListenLoopback(&port);
  Serve([](const ServerRequest&) { return Created(); });  // unused; Client() wants a server
  http::HttpsOptions o;
  o.tls_handshake_timeout = 200ms;
  RestClient& c = Client({}, o, "https://127.0.0.1:" + std::to_string(port) + "/");
  RestResponse r = c.SendRequest("GET", c.ApiBase() + "gateway");
  testsupport::CloseSocket(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find("TLS handshake timeout"), std::string::npos) << r.error.text();
}

// The kernel's listen queue and /proc/net/tcp6 make an address that hangs
// mid-connection; Windows (and Wine) have neither.
#ifndef _WIN32
// Whether a socket of this machine is still trying to reach [::1]:port.
bool SynSentTo6(int port) {
  std::ifstream in("/proc/net/tcp6");
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02" && remote.ends_with(want)) return true;  // SYN_SENT
  }
  return false;
}

// A listener whose accept queue is full: connections to it hang in
// SYN_SENT (the kernel drops their SYNs) until Drain makes room.
struct FullListener {
  int fd = -1, filler = -1;
  bool Open(int family, int port) {
    fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else {
      int one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 0) != 0) return false;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    filler = socket(family, SOCK_STREAM, 0);
    return connect(filler, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  int Port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);  // same place in both families
  }
  void Drain() const { close(accept(fd, nullptr, nullptr)); }
  ~FullListener() {
    if (filler >= 0) close(filler);
    if (fd >= 0) close(fd);
  }
};

TEST_F(HttpsTest, TlsHandshakeLimitWatchesTheAddressThatConnected) {
  // "localhost" is 127.0.0.1 then ::1 to the resolver. Both listeners start full,
  // so the IPv4 attempt hangs and, 200 ms later, an IPv6 attempt starts
  // beside it. Then the IPv4 listener gets room: the first attempt
  // connects (at its SYN's retransmission), the second is dropped, and the
  // server never speaks TLS. The handshake limit must run on the socket
  // that connected, not on the one opened last.
  FullListener v4, v6;
  ASSERT_TRUE(v4.Open(AF_INET, 0));
  if (!v6.Open(AF_INET6, v4.Port())) GTEST_SKIP() << "no IPv6 loopback, or its port is taken";
  const int port = v4.Port();
  Serve([](const ServerRequest&) { return Created(); });  // unused; Client() wants a server
  http::HttpsOptions o;
  o.tls_handshake_timeout = 300ms;
  RestClient& c = Client({}, o, "https://localhost:" + std::to_string(port) + "/");
  RestResponse r;
  std::thread request([&] { r = c.SendRequest("GET", c.ApiBase() + "gateway"); });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!SynSentTo6(port) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  v4.Drain();
  request.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find("TLS handshake timeout"), std::string::npos) << r.error.text();
}
#endif  // _WIN32

#ifndef _WIN32
TEST_F(HttpsTest, ANameThatDoesNotResolveGivesTheLookupsOwnCause) {
  // A label longer than 63 bytes cannot be asked for: glibc's resolver
  // fails it at once without a query, so no name server is involved.
  const std::string name = std::string(64, 'a') + ".test";
  Serve([](const ServerRequest&) { return Created(); });  // unused; Client() wants a server
  RestClient& c = Client({}, {}, "https://" + name + "/");
  RestResponse r = c.SendRequest("GET", c.ApiBase() + "gateway");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(),
            "Get \"https://" + name + "/api/v9/gateway\": dial tcp " + name + ":443: lookup " + name + ": no such host");
}
#endif

TEST_F(HttpsTest, ConnectionsAreReusedAcrossThreads) {
  Serve([](const ServerRequest&) { return Created(); });
  RestClient& c = Client();
  for (int i = 0; i < 4; ++i) {
    std::thread t([&] { EXPECT_TRUE(c.PostMessage(std::to_string(i), "x").ok()); });
    t.join();
  }
  EXPECT_EQ(server_->requests().size(), 4u);
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(HttpsTest, Http11RequestsRunSideBySideAndTwoConnectionsStayIdle) {
  constexpr int kPosts = 4;
  struct Case {
    const char* what;
    std::chrono::milliseconds idle_after;
    int second_burst_new;  // connections the second burst opens
  } cases[] = {
      // Counted as idle at once: of the four, two are kept, and the next
      // four reuse those and open two more.
      {"idle at once", 0ms, 2},
      // A burst that follows within the second finds all four.
      {"idle after a second", 1000ms, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Serve(FirstAtOnceThenGate(kPosts));
    http::HttpsOptions o;
    o.idle_after = k.idle_after;
    RestClient& c = Client({}, o);
    // One post first, so that the place is known to speak HTTP/1.1: until its
    // first connection has finished its handshake, further requests wait for
    // it in case it multiplexes (which keeps a cold HTTP/2 burst on one
    // connection), and the gate below would hold them all.
    ASSERT_TRUE(c.PostMessage("0", "x").ok());
    // Each of four requests held at the server at once has a connection: the
    // idle one and three new.
    ASSERT_EQ(PostFromThreads(c, 1, kPosts), kPosts);
    EXPECT_EQ(server_->connections(), kPosts);
    ASSERT_EQ(PostFromThreads(c, 1, kPosts), kPosts);
    EXPECT_EQ(server_->connections(), kPosts + k.second_burst_new);
  }
}

TEST_F(HttpsTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"CR LF and a field of its own", "s3cret\r\nX-Injected: 1"},
      {"LF alone", "s3cret\nX-Injected: 1"},
      {"CR alone", "s3cret\rX"},
      {"NUL, which would cut the value short", std::string("s3cret\0rest", 11)},
  };
  Serve([](const ServerRequest&) { return Created(); });
  for (const Case& k : cases) {
    RestClient& c = Client({}, {}, "", k.token);
    RestResponse r = c.SendRequest("POST", c.ApiBase() + "channels/1/messages");
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error.text(),
              "Post \"" + c.ApiBase() + "channels/1/messages\": net/http: invalid header field value for \"Authorization\"")
        << k.name;
  }
  EXPECT_EQ(server_->connections(), 0);  // not even a connection was made
}

// The server is a Linux Python script, which a Windows test program under
// Wine cannot start; Windows's client is the same code.
#ifndef _WIN32
// The same client against an HTTP/2 server (h2 only, through ALPN).
class H2Test : public HttpsTest {
 protected:
  void SetUp() override {
    if (!resttest::H2ServerAvailable()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-h2";
  }
  void ServeH2(HttpsServer::Handler h, std::chrono::milliseconds settings_delay = {}) {
    resttest::H2Behaviour b;
    b.max_streams = 1000;
    b.settings_delay = settings_delay;
    h2_ = std::make_unique<resttest::H2Server>(leaf_->cert_file, leaf_->key_file, std::move(h), b);
    ASSERT_TRUE(h2_->started());
    origin_ = h2_->Origin();
  }
  std::unique_ptr<resttest::H2Server> h2_;
};

TEST_F(H2Test, ConcurrentPostsShareOneConnection) {
  constexpr int kPosts = 8;
  ServeH2(FirstAtOnceThenGate(kPosts));
  RestClient& c = Client();
  // A new connection carries its first request alone, until the answer
  // (after the server's SETTINGS) says how many streams it takes.
  ASSERT_TRUE(c.PostMessage("0", "x").ok());
  // All eight are held at the server at once, then answered.
  ASSERT_EQ(PostFromThreads(c, 1, kPosts), kPosts);
  EXPECT_EQ(h2_->connections(), 1);
  std::set<std::string> lines;
  for (const ServerRequest& r : h2_->requests()) {
    EXPECT_EQ(r.connection, 1);
    lines.insert(r.Line());
    EXPECT_EQ(r.Header("Authorization"), "Bot t0ken");
    EXPECT_EQ(r.body, RestClient::MessageBody("x"));
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kPosts) + 1);
  EXPECT_EQ(*lines.begin(), "POST /api/v9/channels/0/messages HTTP/2");
}

TEST_F(H2Test, ABurstBeyondAHundredPostsStaysOnOneConnection) {
  // The server sends its SETTINGS a moment after the handshake, as one
  // across a network does; until they are in, the new connection carries
  // its first request alone, and then the rest, answered as they come.
  constexpr int kPosts = 150;
  ServeH2([](const ServerRequest&) { return Created(); }, 300ms);
  RestClient& c = Client();
  ASSERT_EQ(PostFromThreads(c, 1, kPosts), kPosts);
  EXPECT_EQ(h2_->connections(), 1);
}

TEST_F(H2Test, StatusHandling) {
  // HTTP/2 carries no reason phrase: the standard one is used.
  const std::string big(200000, 'b');
  struct Case {
    const char* name;
    ServerResponse answer;
    std::string error;  // "" for success
    int attempts;
  } cases[] = {
      {"ok", {200, "", {}, "{}"}, "", 1},
      {"no content", {204, "", {}, ""}, "", 1},
      {"not found", {404, "", {}, "x"}, "HTTP 404 Not Found, x", 1},
      {"a code without a standard phrase", {599, "", {}, "y"}, "HTTP 599 , y", 1},
      {"bad gateway, sent four times", {502, "", {}, "down"}, "Exceeded Max retries HTTP 502 Bad Gateway, down", 4},
      // The head is refused while the body still streams in: only that
      // stream ends, the connection stays for the rows after it.
      {"malformed rate-limit header", {200, "", {{"X-RateLimit-Remaining", "abc"}}, big},
       R"(strconv.ParseInt: parsing "abc": invalid syntax)", 1},
  };
  // The answers by row, owned by the handler: the server's threads may
  // outlive this body.
  std::vector<ServerResponse> answers;
  for (const Case& k : cases) answers.push_back(k.answer);
  ServeH2([answers](const ServerRequest& req) {
    const size_t row = std::stoul(req.Line().substr(req.Line().find("channels/") + 9));
    return answers[row];
  });
  RestClient& c = Client();
  for (size_t row = 0; row < std::size(cases); ++row) {
    const Case& k = cases[row];
    const std::string path = "channels/" + std::to_string(row) + "/messages";
    RestResponse r = c.SendRequest("POST", c.ApiBase() + path);
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error.text();
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error.text(), k.error) << k.name;
    }
    int attempts = 0;
    for (const ServerRequest& s : h2_->requests()) attempts += s.Line().find("/" + path + " ") != std::string::npos;
    EXPECT_EQ(attempts, k.attempts) << k.name;
  }
  EXPECT_EQ(h2_->connections(), 1);
}

TEST_F(H2Test, TooManyRequestsAndRateLimitHeaders) {
  auto n = std::make_shared<std::atomic<int>>(0);
  ServeH2([n](const ServerRequest&) {
    switch ((*n)++) {
      case 0:
        return ServerResponse{200, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "2.5"}}, "{}"};
      case 1:
        return ServerResponse{429, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "1.5"}},
                              R"({"retry_after":1.5,"message":"slow"})"};
      default:
        return Created();
    }
  });
  RestClient& c = Client();
  ASSERT_TRUE(c.PostMessage("1", "a").ok());
  auto m = c.PostMessage("1", "b");
  ASSERT_TRUE(m.ok()) << m.error().text();
  // The bucket's 2.5 s, then the 429's 1.5 s; by then its own reset has passed.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Nanos>{2500ms, 1500ms}));
  EXPECT_EQ(h2_->requests().size(), 3u);
}

TEST_F(H2Test, GzipAnswers) {
  const std::string big(100000, 'a');
  ServeH2(GzipWhenAsked(big));
  RestClient& c = Client();
  auto m = c.PostMessage("1", "x");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->content, big);
}
#endif  // _WIN32

}  // namespace
