// The REST client over real HTTPS: libcurl against a TLS server of the
// test's own on 127.0.0.1, with a CA made at test time, and through a
// CONNECT proxy of the test's own. Rate-limit waits use a fake clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "connect_proxy.h"
#include "discord/rest/rest_client.h"
#include "fakes.h"
#include "https_server.h"
#include "listener.h"
#include "test_ca.h"

namespace {

using namespace discord::rest;
using namespace std::chrono_literals;
using resttest::HttpsServer;
using resttest::ServerRequest;
using resttest::ServerResponse;

using Env = std::map<std::string, std::string>;

// The returned lookup owns its map, so it stays valid after the caller's copy is gone. An absent
// name gives nullopt, which the client can tell from a name that is set.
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

  // A server answering each request with next(request).
  void Serve(HttpsServer::Handler h) { server_ = std::make_unique<HttpsServer>(leaf_->cert_file, leaf_->key_file, std::move(h)); }

  // Replaces the previous client, so a reference from an earlier call dangles after the next one.
  // Without an origin it reads server_, so Serve() must have run first. The test CA is trusted
  // unless the test supplies SSL_CERT_FILE itself.
  RestClient& Client(Env env = {}, CurlOptions options = {}, std::string origin = "") {
    if (!env.count("SSL_CERT_FILE")) env["SSL_CERT_FILE"] = ca_->ca_file();
    options.env = LookupIn(env);
    RestSettings s;
    s.api_origin = origin.empty() ? server_->Origin() : origin;
    client_ = std::make_unique<RestClient>("Bot t0ken", [] { return 0; }, nullptr, s,
                                           std::shared_ptr<HttpTransport>(NewCurlTransport(options)), &clock_);
    return *client_;
  }

  static testsupport::TestCa* ca_;
  static testsupport::TestCa::Leaf* leaf_;
  // Shared by all the clients a test makes, so its recorded sleeps add up over them. It stands
  // before client_, which is given its address: members are destroyed in reverse order, so the
  // client goes first.
  resttest::FakeClock clock_{Instant(std::chrono::seconds(1704164645))};
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<RestClient> client_;
};

testsupport::TestCa* HttpsTest::ca_ = nullptr;
testsupport::TestCa::Leaf* HttpsTest::leaf_ = nullptr;

// Answers with status 200 and, unless told otherwise, a message whose id is 7, which the callers
// check after parsing.
ServerResponse Created(std::string body = R"({"id":"7","channel_id":"42","content":"hello"})") {
  return ServerResponse{200, "OK", {{"Content-Type", "application/json"}}, std::move(body)};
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
  // Starts after the request line and stops at the blank line, whose two bytes end the head. For
  // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" (27 bytes) pos goes from 16 to 25, which equals size() -
  // 2, so only "Host" is collected.
  for (size_t pos = r.head.find("\r\n") + 2; pos < r.head.size() - 2;) {
    size_t end = r.head.find("\r\n", pos);
    names.insert(r.head.substr(pos, r.head.find(':', pos) - pos));
    pos = end + 2;
  }
  // Compared as a whole set, so an extra name, such as the Accept header libcurl sends by default,
  // fails just as a missing one does.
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
  // Copied, because requests() returns its vector by value and the temporary is gone after this
  // statement.
  ServerRequest g = server_->requests().back();
  EXPECT_EQ(g.Line(), "GET /api/v9/gateway HTTP/1.1");
  EXPECT_EQ(g.Header("Content-Type"), "");
  EXPECT_EQ(g.Header("Content-Length"), "");
  EXPECT_EQ(g.body, "");
}

TEST_F(HttpsTest, RateLimitHeadersDelayTheNextPostToThatChannelOnly) {
  // Atomic because the handler runs on the server's threads, not on the test's.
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
  // One recorded sleep for each post: the first posts to channels 1 and 2 go at once, and the
  // second post to channel 1 waits the 2.5 seconds announced by the first answer.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Nanos>{0ns, 0ns, 2500ms}));
  EXPECT_EQ(server_->connections(), 1);  // one connection, reused
}

TEST_F(HttpsTest, StatusHandling) {
  // The error is compared as full text, and attempts counts the requests that reached the server.
  // So 202 is an error although 201 and 204 succeed, and a 502 is sent four times, the first try
  // and three retries. A malformed X-RateLimit-Remaining fails even a 200 answer; 99999999999
  // would fit in 64 bits, so the accepted range must be narrower.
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
    // A new server for each case makes requests() start from nothing. The handler refers to k,
    // which lives in the cases array and outlasts the exchange.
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
    // The old value of n is tested, so requests 0 and 1 get the 429 and request 2 succeeds.
    if (n++ < 2) return ServerResponse{429, "Too Many Requests", {}, R"({"retry_after":1.5,"message":"slow"})"};
    return Created();
  });
  RestClient& c = Client();
  ASSERT_TRUE(c.PostMessage("1", "a").ok());
  EXPECT_EQ(server_->requests().size(), 3u);
  // Each of the three attempts first records a wait of zero, and each 429 adds its retry_after of
  // 1.5 seconds in between: 0, 1.5, 0, 1.5, 0.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Nanos>{0ns, 1500ms, 0ns, 1500ms, 0ns}));
}

TEST_F(HttpsTest, GzipAnswers) {
  const std::string big(100000, 'a');
  Serve([&](const ServerRequest& r) {
    ServerResponse resp = Created(R"({"id":"1","content":")" + big + R"("})");
    resp.gzip = r.Header("Accept-Encoding") == "gzip";
    return resp;
  });
  RestClient& c = Client();
  auto m = c.PostMessage("1", "x");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->content, big);

  // An answer that unpacks beyond the body limit fails instead of filling memory.
  CurlOptions small;
  // The body unpacks to a little over 100000 bytes, but a run of one letter compresses to far less
  // than 50000. The failure therefore shows that the limit counts unpacked bytes.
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
  // rfind with position 0 checks only the start of the text. What follows the URL is left open,
  // since that wording depends on the library that unpacks the body.
  EXPECT_EQ(r.error.text().rfind("Get \"" + c.ApiBase() + "gateway\": ", 0), 0u) << r.error.text();
}

TEST_F(HttpsTest, ThroughAConnectProxyToDiscordsOrigin) {
  Serve([](const ServerRequest&) { return Created(); });
  // The fixed route takes every target to the test server, so discord.com:443 ends there. It needs
  // the server's port, so Serve() comes first.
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
  // The proxy keeps its list across clients: the direct client added nothing and this one adds a
  // single target. The count must still be one after the next client bypasses the proxy.
  EXPECT_EQ(proxy.targets().size(), 1u);
  RestClient& bypass = Client({{"https_proxy", proxy.Url()}, {"no_proxy", "localhost,127.0.0.1"}});
  ASSERT_TRUE(bypass.PostMessage("1", "a").ok());
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(HttpsTest, TransportFailuresAreNotRetried) {
  Serve([](const ServerRequest&) {
    std::this_thread::sleep_for(1500ms);  // far beyond the short limit below
    return Created();
  });
  CurlOptions fast;
  fast.request_timeout = 300ms;
  RestClient& c = Client({}, fast);
  RestResponse r = c.SendRequest("POST", c.ApiBase() + "channels/1/messages");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find("Timeout was reached"), std::string::npos) << r.error.text();
  // The handler is still asleep when the client gives up, so this relies on a request being
  // recorded before its handler returns. A count of 1 shows there was no second try.
  EXPECT_EQ(server_->requests().size(), 1u);

  // Takes a port on which nothing is expected to listen, so the connection itself fails and no TLS
  // or HTTP is exchanged.
  const std::string refused = "https://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  RestClient& nobody = Client({}, {}, refused);
  r = nobody.SendRequest("GET", nobody.ApiBase() + "gateway");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text().rfind("Get \"" + refused + "api/v9/gateway\": Couldn't connect to server", 0), 0u)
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
  // The client rejects the certificate during the handshake, before it sends any HTTP, so the
  // server has no request to record.
  EXPECT_TRUE(server_->requests().empty());

  // The system roots alone do not know the test CA either.
  RestClient& system = Client({{"SSL_CERT_FILE", ""}});
  EXPECT_FALSE(system.SendRequest("GET", system.ApiBase() + "gateway").ok());
}

TEST_F(HttpsTest, TlsHandshakeLimit) {
  // A listener that accepts and never speaks TLS.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing here calls accept(): the kernel completes the TCP connection from the backlog, so the
  // client connects and then waits for a TLS answer that never comes.
  ASSERT_EQ(listen(fd, 4), 0);
  // The port was left at zero, so the kernel chose one; this call writes it back into a, from
  // which the origin below is built.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Serve([](const ServerRequest&) { return Created(); });  // unused; Client() wants a server
  CurlOptions o;
  o.tls_handshake_timeout = 200ms;
  RestClient& c = Client({}, o, "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  RestResponse r = c.SendRequest("GET", c.ApiBase() + "gateway");
  // Closed ahead of the assertions, because a failed ASSERT returns from the test at once and
  // would leave the socket open.
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find("TLS handshake timeout"), std::string::npos) << r.error.text();
}

TEST_F(HttpsTest, ConnectionsAreReusedAcrossThreads) {
  Serve([](const ServerRequest&) { return Created(); });
  RestClient& c = Client();
  for (int i = 0; i < 4; ++i) {
    // Joined before the next thread starts, so the posts never overlap and a single connection can
    // carry all four. The join also keeps the captured i unchanged while the thread reads it.
    std::thread t([&] { EXPECT_TRUE(c.PostMessage(std::to_string(i), "x").ok()); });
    t.join();
  }
  EXPECT_EQ(server_->requests().size(), 4u);
  EXPECT_EQ(server_->connections(), 1);
}

}  // namespace
