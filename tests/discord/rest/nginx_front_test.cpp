// The nginx front of the REST tests (nginx_front.h) and the plain HTTP/1.1
// backend behind it (HttpsServer in plain mode): a request through nginx
// reaches the backend once and unchanged, its answer comes back, the
// options reach nginx, and the backend keeps its connections. The HTTP/2
// client is a throw-away one, written below with Python's h2 package.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "ca_suite.h"
#include "h2_server.h"
#include "https_server.h"
#include "nginx_front.h"
#include "script_process.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_os.h"

namespace {

using resttest::HttpsServer;
using resttest::NginxFront;
using resttest::NginxOptions;
using resttest::ServerRequest;
using resttest::ServerResponse;

// One TLS connection with ALPN h2 (http/1.1 offered too, so that a server
// without h2 is seen choosing it), then the planned requests with at most
// in_flight of them open at a time; no new one after a GOAWAY. It reports
// what the server sent, one line each:
//   alpn <protocol>
//   max_streams <SETTINGS_MAX_CONCURRENT_STREAMS>
//   response <stream> <status> <headers, hex> <body, hex>
//   reset <stream> <error code>
//   goaway <last stream> <error code>
//   closed                      (the server closed the connection)
//   unsent <n>                  (requests never sent, after a GOAWAY)
// Arguments: port, CA file, in_flight, then per request: method, path,
// headers ("name: value\r\n"..., hex), body (hex); "-" is empty hex.
constexpr char kH2Client[] = R"py(
import socket, ssl, sys
import h2.config, h2.connection, h2.events, h2.settings

def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)

def hexed(b):
    return b.hex() or "-"

def say(*fields):
    print(*fields, flush=True)

port, ca, in_flight = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
plan = []
rest = sys.argv[4:]
for i in range(0, len(rest), 4):
    method, path, headers, body = rest[i:i + 4]
    fields = [l.split(": ", 1) for l in unhex(headers).decode().split("\r\n") if l]
    plan.append((method, path, [(k, v) for k, v in fields], unhex(body)))

ctx = ssl.create_default_context(cafile=ca)
ctx.set_alpn_protocols(["h2", "http/1.1"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60), server_hostname="127.0.0.1")
say("alpn", sock.selected_alpn_protocol())
if sock.selected_alpn_protocol() != "h2":
    sys.exit(0)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
conn.initiate_connection()
open_streams = {}  # stream id -> [status, headers, body]
goaway = False
while True:
    while plan and not goaway and len(open_streams) < in_flight:
        method, path, headers, body = plan.pop(0)
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", method), (":scheme", "https"), (":authority", "127.0.0.1:%d" % port),
                                (":path", path)] + headers, end_stream=not body)
        if body:
            conn.send_data(sid, body, end_stream=True)  # bodies here fit in the first window
        open_streams[sid] = [None, "", b""]
    sock.sendall(conn.data_to_send())
    if not open_streams and (goaway or not plan):
        break
    data = sock.recv(65536)
    if not data:
        say("closed")
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            s = ev.changed_settings.get(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS)
            if s is not None:
                say("max_streams", s.new_value)
        elif isinstance(ev, h2.events.ResponseReceived):
            st = open_streams[ev.stream_id]
            for k, v in ev.headers:
                if k == ":status":
                    st[0] = v
                else:
                    st[1] += "%s: %s\r\n" % (k, v)
        elif isinstance(ev, h2.events.DataReceived):
            open_streams[ev.stream_id][2] += ev.data
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            st = open_streams.pop(ev.stream_id)
            say("response", ev.stream_id, st[0], hexed(st[1].encode()), hexed(st[2]))
        elif isinstance(ev, h2.events.StreamReset):
            open_streams.pop(ev.stream_id, None)
            say("reset", ev.stream_id, int(ev.error_code))
        elif isinstance(ev, h2.events.ConnectionTerminated):
            say("goaway", ev.last_stream_id, int(ev.error_code))
            goaway = True
            # h2 takes a received GOAWAY for the end of the connection, but
            # the streams up to the last one named are still answered.
            conn.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
            for sid in [s for s in open_streams if s > ev.last_stream_id]:
                open_streams.pop(sid)
if plan:
    say("unsent", len(plan))
)py";

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::string Unhex(const std::string& hex) {
  if (hex == "-") return "";
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return out;
}

struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct H2Response {
  int status = 0;
  std::string headers;  // "name: value\r\n"..., names lower-case
  std::string body;
  std::string Header(const std::string& name) const {
    ServerRequest as_head;
    as_head.head = "status\r\n" + headers + "\r\n";
    return as_head.Header(name);
  }
};

// What the server sent on one connection, as the client script saw it.
struct H2Session {
  std::string alpn;
  long max_streams = -1;  // -1: never announced
  std::map<int, H2Response> responses;  // by stream
  std::map<int, int> resets;            // stream -> error code
  long goaway_last_stream = -1;         // -1: no GOAWAY
  long goaway_code = -1;
  bool closed = false;
  int unsent = 0;
  std::string output;  // the script's whole report, for failure messages
};

H2Session RunH2Client(int port, const std::string& ca_file, int in_flight, const std::vector<H2Request>& plan) {
  testsupport::TempDir dir("nginx-h2-client");
  dir.Write("client.py", kH2Client);
  std::vector<std::string> args = {std::to_string(port), ca_file, std::to_string(in_flight)};
  for (const H2Request& r : plan) {
    std::string headers;
    for (const auto& [name, value] : r.headers) headers += name + ": " + value + "\r\n";
    args.insert(args.end(), {r.method, r.path, Hex(headers), Hex(r.body)});
  }
  const testsupport::ScriptProcess script = testsupport::StartScript((dir.path() / "client.py").string(), args);
  H2Session s;
  if (script.pid < 0) return s;
  close(script.to_child);
  char chunk[65536];
  for (long n; (n = read(script.from_child, chunk, sizeof chunk)) > 0;) s.output.append(chunk, static_cast<size_t>(n));
  close(script.from_child);
  int status = 0;
  waitpid(script.pid, &status, 0);
  std::istringstream lines(s.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "alpn") {
      f >> s.alpn;
    } else if (kind == "max_streams") {
      f >> s.max_streams;
    } else if (kind == "response") {
      int stream = 0;
      H2Response r;
      std::string headers, body;
      f >> stream >> r.status >> headers >> body;
      r.headers = Unhex(headers);
      r.body = Unhex(body);
      s.responses[stream] = r;
    } else if (kind == "reset") {
      int stream = 0, code = 0;
      f >> stream >> code;
      s.resets[stream] = code;
    } else if (kind == "goaway") {
      f >> s.goaway_last_stream >> s.goaway_code;
    } else if (kind == "closed") {
      s.closed = true;
    } else if (kind == "unsent") {
      f >> s.unsent;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) s.output += "[client failed]\n";
  return s;
}

class NginxFrontTest : public testsupport::CaSuite {
 protected:
  void SetUp() override {
    if (!resttest::NginxAvailable()) GTEST_SKIP() << "no /usr/sbin/nginx with TLS and HTTP/2";
    if (!resttest::H2ServerAvailable()) GTEST_SKIP() << "no python3-h2 for the HTTP/2 client";
  }

  // nginx in front of the backend; the test ends if it does not start.
  std::unique_ptr<NginxFront> Front(const HttpsServer& backend, NginxOptions options = {}) {
    auto front = std::make_unique<NginxFront>(leaf_->cert_file, leaf_->key_file, backend.port(), options);
    EXPECT_TRUE(front->started()) << front->ErrorLog() << "\n" << front->Config();
    return front;
  }

};

TEST_F(NginxFrontTest, RequestReachesBackendOnceAndItsAnswerComesBack) {
  HttpsServer backend(resttest::kPlainHttp, [](const ServerRequest&) {
    ServerResponse r;
    r.status = 201;
    r.reason = "Created";
    r.headers = {{"Content-Type", "application/json"},
                 {"X-RateLimit-Bucket", "abcd1234"},
                 {"X-RateLimit-Remaining", "4"},
                 {"X-RateLimit-Reset-After", "1.25"}};
    r.body = R"({"id":"42"})";
    return r;
  });
  auto front = Front(backend);
  ASSERT_TRUE(front->started());

  H2Request req;
  req.method = "POST";
  req.path = "/api/v10/channels/9/messages?wait=true";
  req.headers = {{"authorization", "Bot t0ken"},
                 {"content-type", "application/json"},
                 {"x-audit-log-reason", "tidy%20up"}};
  req.body = R"({"content":"hello"})";
  const H2Session s = RunH2Client(front->port(), ca_->ca_file(), 1, {req});

  EXPECT_EQ(s.alpn, "h2") << s.output;
  // nginx's own default, not one of the fixture's.
  EXPECT_EQ(s.max_streams, 128) << s.output;
  ASSERT_EQ(s.responses.size(), 1u) << s.output << front->ErrorLog();
  const H2Response& resp = s.responses.begin()->second;
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.Header("content-type"), "application/json");
  EXPECT_EQ(resp.Header("x-ratelimit-bucket"), "abcd1234");
  EXPECT_EQ(resp.Header("x-ratelimit-remaining"), "4");
  EXPECT_EQ(resp.Header("x-ratelimit-reset-after"), "1.25");
  EXPECT_EQ(resp.body, R"({"id":"42"})");

  const std::vector<ServerRequest> seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Line(), "POST /api/v10/channels/9/messages?wait=true HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(front->port()));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bot t0ken");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("X-Audit-Log-Reason"), "tidy%20up");
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(seen[0].Header("Connection"), "");  // so that nginx may keep the connection
  EXPECT_EQ(seen[0].body, req.body);
}

TEST_F(NginxFrontTest, OptionsReachNginx) {
  HttpsServer backend(resttest::kPlainHttp, [](const ServerRequest&) { return ServerResponse{}; });
  NginxOptions options;
  options.max_concurrent_streams = 7;
  options.keepalive_requests = 3;
  auto front = Front(backend, options);
  ASSERT_TRUE(front->started());

  const H2Session s = RunH2Client(front->port(), ca_->ca_file(), 1, std::vector<H2Request>(4));

  EXPECT_EQ(s.max_streams, 7) << s.output;
  // The third request is answered after the GOAWAY that names it last.
  EXPECT_EQ(s.goaway_last_stream, 5) << s.output;
  EXPECT_EQ(s.goaway_code, 0) << s.output;
  EXPECT_EQ(s.responses.size(), 3u) << s.output;
  EXPECT_EQ(s.unsent, 1) << s.output;
  EXPECT_EQ(backend.requests().size(), 3u);
}

// A burst as a client sends it: each request is answered with its own
// path, so that an answer given to the wrong stream, or a request lost or
// doubled on the way, shows.
TEST_F(NginxFrontTest, BurstOfRequestsIsAnsweredStreamByStream) {
  HttpsServer backend(resttest::kPlainHttp, [](const ServerRequest& req) {
    ServerResponse r;
    const std::string line = req.Line();
    r.body = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    return r;
  });
  auto front = Front(backend);
  ASSERT_TRUE(front->started());

  constexpr int kRequests = 1000;
  std::vector<H2Request> plan(kRequests);
  for (int i = 0; i < kRequests; ++i) plan[i].path = "/api/v10/channels/" + std::to_string(i) + "/typing";
  const H2Session s = RunH2Client(front->port(), ca_->ca_file(), 128, plan);

  ASSERT_EQ(s.responses.size(), static_cast<size_t>(kRequests)) << front->ErrorLog();
  // Streams are opened in the plan's order: 1, 3, 5, ...
  for (const auto& [stream, resp] : s.responses) {
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, plan[(stream - 1) / 2].path) << "stream " << stream;
  }
  std::map<std::string, int> times_seen;
  for (const ServerRequest& r : backend.requests()) ++times_seen[r.Line()];
  EXPECT_EQ(times_seen.size(), static_cast<size_t>(kRequests));
  for (const auto& [line, n] : times_seen) EXPECT_EQ(n, 1) << line;
}

TEST_F(NginxFrontTest, RequestsOneAfterAnotherShareOneBackendConnection) {
  HttpsServer backend(resttest::kPlainHttp, [](const ServerRequest&) { return ServerResponse{}; });
  auto front = Front(backend);
  ASSERT_TRUE(front->started());

  const H2Session s = RunH2Client(front->port(), ca_->ca_file(), 1, std::vector<H2Request>(20));

  EXPECT_EQ(s.responses.size(), 20u) << s.output;
  EXPECT_EQ(backend.requests().size(), 20u);
  EXPECT_EQ(backend.connections(), 1);
}

// The plain backend on its own, over a raw socket.
class PlainBackendTest : public testing::Test {
 protected:
  // Sends bytes on a new connection, then reads until `until` says the
  // answers are complete (or the connection ends).
  static std::string Exchange(int port, const std::string& bytes, const std::function<bool(const std::string&)>& until) {
    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) return "";
    testsupport::SetTimeouts(fd, 10);
    std::string got;
    if (testsupport::SendAll(fd, bytes)) {
      char chunk[4096];
      while (!until(got)) {
        const long n = testsupport::ReceiveSome(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
      }
    }
    testsupport::CloseSocket(fd);
    return got;
  }
};

TEST_F(PlainBackendTest, ChunkedBodyIsDecodedAndTheConnectionGoesOn) {
  HttpsServer backend(resttest::kPlainHttp, [](const ServerRequest& req) {
    ServerResponse r;
    r.body = "[" + req.body + "]";
    return r;
  });
  const std::string got = Exchange(backend.port(),
                                   "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"
                                   "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
                                   [](const std::string& g) { return g.find("[]") != std::string::npos; });

  const std::vector<ServerRequest> seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u) << got;
  EXPECT_EQ(seen[0].body, "hello world");
  EXPECT_EQ(seen[1].Line(), "GET /b HTTP/1.1");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_NE(got.find("\r\n\r\n[hello world]HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
}

TEST_F(PlainBackendTest, AnswerToHeadHasNoBody) {
  HttpsServer backend(resttest::kPlainHttp, [](const ServerRequest& req) {
    ServerResponse r;
    r.body = req.Line().substr(0, req.Line().find(' '));
    return r;
  });
  const std::string got = Exchange(backend.port(),
                                   "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n",
                                   [](const std::string& g) { return g.size() >= 3 && g.substr(g.size() - 3) == "GET"; });

  // The head of the first answer says how long the body would be, and the
  // second answer follows it at once.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  EXPECT_EQ(got, head + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nGET");
  EXPECT_EQ(backend.requests().size(), 2u);
}

}  // namespace
