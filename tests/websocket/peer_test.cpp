// The connection against peers that nobody here wrote: python3-websockets
// as the server, tinyproxy as HTTP proxy and microsocks as SOCKS5 proxy.
// Each test skips when its peer program is not installed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "websocket/conn.h"
#include "listener.h"
#include "test_os.h"
#include "peer_process.h"
#include "tls_env.h"

namespace websocket {
namespace {

using wstest::PeerProcess;

// Binding the reference calls Tls() during static initialization, before the tests run. Nothing
// reads kCa afterwards, hence maybe_unused.
[[maybe_unused]] const wstest::CaEnvironment& kCa = wstest::Tls();

const char* const kPython = "/usr/bin/python3";
const char* const kTinyproxy = "/usr/bin/tinyproxy";
const char* const kMicrosocks = "/usr/bin/microsocks";

// The python3-websockets server, plain or TLS; port 0 when it cannot run.
struct PythonPeer {
  std::unique_ptr<PeerProcess> process;
  int port = 0;
  // The script's first output line is taken as its port number. An empty line leaves port at 0,
  // which START_PYTHON_PEER turns into a skip.
  explicit PythonPeer(bool tls) {
    std::vector<std::string> args = {wstest::PeersDir() + "/ws_server.py"};
    if (tls) {
      args.insert(args.end(), {"--cert", wstest::Tls().leaf().cert_file, "--key", wstest::Tls().leaf().key_file});
    }
    process = std::make_unique<PeerProcess>(kPython, args);
    std::string line = process->ReadLine();
    port = line.empty() ? 0 : std::stoi(line);
  }
};

// A macro because GTEST_SKIP returns from the function it stands in, so it has to expand in the
// test body itself. It also declares var in the caller's scope, where the peer lives until that
// scope ends.
#define START_PYTHON_PEER(var, tls)                                                    \
  if (!wstest::IsExecutable(kPython)) GTEST_SKIP() << kPython << " is not installed"; \
  PythonPeer var(tls);                                                                 \
  if (var.port == 0) GTEST_SKIP() << "python3-websockets (Debian package) is not installed"

// Supplies the dial with a made-up environment. The lambda holds copies of both strings, so it
// stays valid after this function returns. An empty argument counts as unset, and other variable
// names are reported unset too.
DialSettings WithProxy(std::string https_proxy, std::string no_proxy = "") {
  DialSettings s;
  s.env = [https_proxy, no_proxy](const char* name) -> std::optional<std::string> {
    std::string n = name;
    if (n == "HTTPS_PROXY" && !https_proxy.empty()) return https_proxy;
    if (n == "NO_PROXY" && !no_proxy.empty()) return no_proxy;
    return std::nullopt;
  };
  return s;
}

const Headers kGatewayHeaders = {{"Accept-Encoding", "zlib"}};

// Byte i is i % 251, a period that doesn't divide the usual block sizes, so lost or swapped blocks
// show up. For instance, the byte at offset 65536 is 25, not 0 as at the start.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A round trip through an open connection: echo, then a server close.
void ExpectWorkingConnection(Conn& conn) {
  // The peer echoes ordinary text but obeys "close:code:reason", and its close reaches the caller
  // as an error from ReadMessage. The connection is finished afterwards, so call this last. A
  // failed ASSERT leaves only this helper, not the calling test.
  ASSERT_TRUE((conn.WriteText("hello through the tunnel")).ok());
  auto m = conn.ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, "hello through the tunnel");
  ASSERT_TRUE((conn.WriteText("close:1000:done")).ok());
  m = conn.ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "websocket: close 1000 (normal): done");
}

TEST(PythonPeer, HappyPathPlainAndTls) {
  // Each round starts its own peer. The dialed connection is declared after it and therefore goes
  // away first.
  for (bool tls : {false, true}) {
    START_PYTHON_PEER(peer, tls);
    std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(peer.port) +
                      "/gateway?v=9&encoding=json";
    auto dialed = Conn::Dial(url, kGatewayHeaders, WithProxy(""));
    ASSERT_TRUE(dialed.ok()) << dialed.error().text();
    Conn& conn = **dialed;

    // On "headers" the peer answers with the request as it received it, including the path, so the
    // checks below see what really went over the wire. The last two make sure that neither an
    // extension offer nor a cookie was sent.
    ASSERT_TRUE((conn.WriteText("headers")).ok());
    auto m = conn.ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->kind, MessageKind::kText);
    EXPECT_NE(m->data.find("[\"Accept-Encoding\", \"zlib\"]"), std::string::npos) << m->data;
    EXPECT_NE(m->data.find("[\"User-Agent\", \"replybot-http/0.1\"]"), std::string::npos) << m->data;
    EXPECT_NE(m->data.find("[\"path\", \"/gateway?v=9&encoding=json\"]"), std::string::npos) << m->data;
    EXPECT_EQ(m->data.find("Sec-WebSocket-Extensions"), std::string::npos) << m->data;
    EXPECT_EQ(m->data.find("Cookie"), std::string::npos) << m->data;

    // 300000 bytes is above 65535, so a single frame of this size needs the 8-byte length form.
    std::string text(300000, 'q');  // the peer checks our masking by reading it
    for (size_t i = 0; i < text.size(); i += 3) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE((conn.WriteText(text)).ok());
    m = conn.ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->data, text);

    // Large binary messages in many fragments are read whole.
    for (const char* req : {"big:3145728:7", "big:1000:1000", "big:65536:1"}) {
      ASSERT_TRUE((conn.WriteText(req)).ok());
      m = conn.ReadMessage();
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->kind, MessageKind::kBinary);
      // Dropping "big:" leaves the size in front, and stoul stops at the next colon:
      // "big:3145728:7" gives 3145728.
      size_t n = std::stoul(std::string(req).substr(4));
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
      // data.
      EXPECT_TRUE(m->data == Pattern(n)) << req << " gave " << m->data.size() << " bytes";
    }

    // Unlike 1000, code 4004 has no name in the error text, so no parenthesis follows the number.
    ASSERT_TRUE((conn.WriteText("close:4004:Authentication failed.")).ok());
    m = conn.ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), "websocket: close 4004: Authentication failed.");
  }
}

// tinyproxy with a config written for the test; ready once it listens.
struct Tinyproxy {
  std::unique_ptr<PeerProcess> process;
  int port = 0;
  std::string conf;
  explicit Tinyproxy(const std::string& extra_lines) {
    // The port is chosen first because both the config and its file name contain it; the name thus
    // differs between proxies on different ports.
    port = testsupport::ClosedLoopbackPort();
    conf = "/tmp/replybot-tinyproxy-" + std::to_string(port) + ".conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before tinyproxy is started on it.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Critical\n" << extra_lines;
    process = std::make_unique<PeerProcess>(kTinyproxy, std::vector<std::string>{"-d", "-c", conf});
    if (!wstest::WaitForPort(port)) port = 0;
  }
  // conf keeps its value when port is reset to 0, so the file is removed after a failed start as
  // well.
  ~Tinyproxy() { std::remove(conf.c_str()); }
};

struct Microsocks {
  std::unique_ptr<PeerProcess> process;
  int port = 0;
  // Needs no config file: the auth options are appended to the command line, and an empty list
  // starts the proxy without a password.
  explicit Microsocks(const std::vector<std::string>& auth) {
    port = testsupport::ClosedLoopbackPort();
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port)};
    args.insert(args.end(), auth.begin(), auth.end());
    process = std::make_unique<PeerProcess>(kMicrosocks, args);
    if (!wstest::WaitForPort(port)) port = 0;
  }
};

// The target is wss, so the proxy has to open a CONNECT tunnel before TLS can begin. One peer
// serves all cases, while each case gets a proxy with its own config. When the proxy refuses, the
// dial's error is the reason phrase of its reply. "Refused" allows only an address that the
// loopback client doesn't have.
TEST(Proxies, HttpConnectThroughTinyproxy) {
  if (!wstest::IsExecutable(kTinyproxy)) GTEST_SKIP() << "tinyproxy (Debian package) is not installed";
  START_PYTHON_PEER(peer, true);
  struct Case {
    const char* name;
    const char* config;   // extra tinyproxy lines
    const char* userinfo; // in the proxy address
    const char* error;    // nullptr: the dial works
  } cases[] = {
      {"Open", "Allow 127.0.0.1\n", "", nullptr},
      {"BasicAuth", "Allow 127.0.0.1\nBasicAuth bot s3cret\n", "bot:s3cret@", nullptr},
      {"NoCredentials", "Allow 127.0.0.1\nBasicAuth bot s3cret\n", "", "Proxy Authentication Required"},
      // tinyproxy answers wrong credentials with "401 Unauthorized".
      {"WrongPassword", "Allow 127.0.0.1\nBasicAuth bot s3cret\n", "bot:nope@", "Unauthorized"},
      {"Refused", "Allow 10.9.9.9\n", "", "Access denied"},  // tinyproxy's reason phrase for 403
  };
  for (const auto& c : cases) {
    Tinyproxy proxy(c.config);
    // The program is known to be installed by now, so a proxy that doesn't come up is a failure
    // and not a skip.
    ASSERT_NE(proxy.port, 0) << "tinyproxy did not start";
    std::string url = "wss://127.0.0.1:" + std::to_string(peer.port) + "/";
    auto conn = Conn::Dial(url, kGatewayHeaders,
                           WithProxy("http://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(proxy.port)));
    if (c.error == nullptr) {
      ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().text();
      ExpectWorkingConnection(**conn);
    } else {
      ASSERT_FALSE(conn.ok()) << c.name;
      EXPECT_EQ(conn.error().text(), c.error) << c.name;
    }
  }
}

// The two failures come from different steps of the SOCKS5 exchange. Without credentials, client
// and proxy find no common authentication method; with a wrong password they agree on one, and the
// login that follows is rejected.
TEST(Proxies, Socks5ThroughMicrosocks) {
  if (!wstest::IsExecutable(kMicrosocks)) GTEST_SKIP() << "microsocks (Debian package) is not installed";
  START_PYTHON_PEER(peer, true);
  struct Case {
    const char* name;
    std::vector<std::string> server_auth;
    const char* userinfo;
    const char* error;
  } cases[] = {
      {"Open", {}, "", nullptr},
      {"UserPassword", {"-u", "bot", "-P", "s3cret"}, "bot:s3cret@", nullptr},
      {"WrongPassword", {"-u", "bot", "-P", "s3cret"}, "bot:nope@", "proxy: username/password authentication failed"},
      {"NoCredentials", {"-u", "bot", "-P", "s3cret"}, "", "proxy: no acceptable authentication methods"},
  };
  for (const auto& c : cases) {
    Microsocks proxy(c.server_auth);
    ASSERT_NE(proxy.port, 0) << "microsocks did not start";
    // A host name, so that the proxy resolves it (address type 3).
    std::string url = "wss://localhost:" + std::to_string(peer.port) + "/";
    auto conn = Conn::Dial(url, kGatewayHeaders,
                           WithProxy("socks5://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(proxy.port)));
    if (c.error == nullptr) {
      ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().text();
      ExpectWorkingConnection(**conn);
    } else {
      ASSERT_FALSE(conn.ok()) << c.name;
      EXPECT_EQ(conn.error().text(), c.error) << c.name;
    }
  }
}

TEST(Proxies, NoProxyGoesDirect) {
  START_PYTHON_PEER(peer, true);
  // The proxy address leads nowhere; NO_PROXY must keep the dial away from it.
  const testsupport::RefusingPort refusing;
  const int dead = refusing.port();
  auto conn = Conn::Dial("wss://127.0.0.1:" + std::to_string(peer.port) + "/", kGatewayHeaders,
                         WithProxy("http://127.0.0.1:" + std::to_string(dead), "localhost,127.0.0.1"));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ExpectWorkingConnection(**conn);

  // The control for the dial above: with the same proxy and no NO_PROXY entry the dial must fail.
  // Only then does the first success prove that the proxy was bypassed. The error names the
  // proxy's port, not the peer's.
  auto via_dead = Conn::Dial("wss://127.0.0.1:" + std::to_string(peer.port) + "/", kGatewayHeaders,
                             WithProxy("http://127.0.0.1:" + std::to_string(dead)));
  ASSERT_FALSE(via_dead.ok());
  EXPECT_EQ(via_dead.error().text(), "dial tcp 127.0.0.1:" + std::to_string(dead) + ": Connection refused");
}

}  // namespace
}  // namespace websocket
