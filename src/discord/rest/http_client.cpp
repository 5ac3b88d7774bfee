#include "discord/rest/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "net/url.h"
#include "platform/tls_trust.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace discord::rest {

std::string_view Headers::Get(std::string_view name) const {
  for (const Header& h : fields_) {
    if (text::EqualsIgnoreAsciiCase(h.name, name)) return h.value;
  }
  return {};
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string StatusText(int code, std::string_view server_phrase) {
  std::string_view phrase = ReasonPhrase(code);
  if (phrase.empty()) phrase = server_phrase;
  return std::to_string(code) + " " + std::string(phrase);
}

namespace {

using Clock = std::chrono::steady_clock;

// "Post" for "POST": the operation's name in error messages.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = text::AsciiLower(op[i]);
  return op;
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const HeadHandler* on_head = nullptr;
  size_t max_body = 0;
  Clock::time_point started;
  Clock::duration tls_limit{};

  ResponseHead head;           // the head being read
  std::string phrase;          // the server's reason phrase
  bool in_head = false;        // a status line has been seen, no blank line yet
  bool head_done = false;      // the final head went to on_head
  bool declined = false;       // on_head dropped the body
  bool body_too_large = false;
  bool tls_timed_out = false;
  // For the TLS limit: the socket being connected, when TCP was seen
  // connected, and whether the connection is ready for the request.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<Clock::time_point> tcp_connected;
  bool ready = false;
  std::string body;
};

// Status line "HTTP/1.1 404 Not Found" or "HTTP/2 404".
bool ParseStatusLine(std::string_view line, Transfer& t) {
  if (!line.starts_with("HTTP/")) return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return false;
  std::string_view code = line.substr(sp + 1, 3);
  int v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  t.head = ResponseHead{};
  t.head.status = v;
  t.head.version = std::string(line.substr(0, sp));
  t.phrase = std::string(text::TrimAsciiSpace(line.substr(sp + 4)));
  return true;
}

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.head_done) return len;  // trailers
  std::string_view line(data, len);
  std::string_view trimmed = text::TrimAsciiSpace(line);
  if (line.starts_with("HTTP/")) {
    t.in_head = ParseStatusLine(trimmed, t);
    return len;
  }
  if (!t.in_head) return len;
  if (trimmed.empty()) {
    t.in_head = false;
    if (t.head.status < 200) return len;  // an interim answer; the real one follows
    t.head.status_text = StatusText(t.head.status, t.phrase);
    t.head_done = true;
    if (t.on_head != nullptr && *t.on_head && !(*t.on_head)(t.head)) {
      t.declined = true;
      return 0;  // stops the transfer
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t.head.headers.fields().empty()) {
    // An obsolete folded line continues the previous field.
    Headers folded;
    const auto& fields = t.head.headers.fields();
    for (size_t i = 0; i + 1 < fields.size(); ++i) folded.Add(fields[i].name, fields[i].value);
    folded.Add(fields.back().name, fields.back().value + " " + std::string(trimmed));
    t.head.headers = std::move(folded);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.head.headers.Add(std::string(text::TrimAsciiSpace(line.substr(0, colon))), std::string(text::TrimAsciiSpace(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.body.size() + len > t.max_body) {
    t.body_too_large = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

// Keeps the socket of a new connection so that OnProgress can tell when its
// TCP connection is up.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(user);
  t.socket = ::socket(addr->family, addr->socktype, addr->protocol);
  return t.socket;
}

// A new TLS context for a connection without SSL_CERT_FILE or SSL_CERT_DIR:
// the system's roots, installed as the gateway's connection installs them.
// (Where libcurl has a compiled-in bundle too, as on Debian, it holds the
// same roots; on Windows this is the only source.)
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  return platform::LoadSystemRoots(static_cast<ssl_ctx_st*>(ssl_ctx)).ok() ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The connection (new or reused) is ready and the request is about to go.
int OnReady(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->ready = true;
  return CURL_PREREQFUNC_OK;
}

// Called about once a second while a transfer runs: ends one whose TLS
// handshake (with any proxy tunnel before it) has not finished within its
// limit after the TCP connection was made. curl has no limit of its own for
// that part; its connect limit covers TCP and TLS together. Checking once a
// second makes the limit up to a second longer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ready || t.socket == CURL_SOCKET_BAD) return 0;
  const Clock::time_point now = Clock::now();
  if (!t.tcp_connected) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(t.socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t.tcp_connected = now;
    return 0;
  }
  if (now - *t.tcp_connected > t.tls_limit) {
    t.tls_timed_out = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  Headers h;
  for (const Header& f : headers) h.Add(f.name, f.value);
  return !h.Get(name).empty();
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] {
      // Threads that outlive main may be inside OpenSSL at exit; keep its
      // clean-up at exit from freeing its locks under them.
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
      curl_global_init(CURL_GLOBAL_DEFAULT);
    });
  }

  ~CurlTransport() override {
    for (auto& [key, handles] : idle_) {
      for (CURL* c : handles) curl_easy_cleanup(c);
    }
  }

  base::Result<HttpResponse> Do(const HttpRequest& req, const HeadHandler& on_head) override {
    const std::string op = OpName(req.method) + " " + text::Quote(req.url) + ": ";
    base::Result<net::Url> url = net::ParseUrl(req.url);
    if (!url.ok()) return base::Error(op + url.error().text());
    if (url->scheme != "https" && url->scheme != "http") {
      return base::Error(op + "unsupported protocol scheme " + text::Quote(url->scheme));
    }
    if (url->host.empty()) return base::Error(op + "http: no Host in request URL");
    base::Result<std::optional<net::Url>> proxy = net::ProxyFor(*url, options_.env);
    if (!proxy.ok()) return base::Error(op + "proxyconnect: " + proxy.error().text());

    std::string proxy_address;
    if (proxy->has_value()) {
      const net::Url& p = **proxy;
      std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
      std::string default_port = p.scheme == "https" ? "443" : p.scheme.starts_with("socks") ? "1080" : "80";
      proxy_address = p.scheme + "://" + host + ":" + p.PortOr(default_port);
    }
    const std::string key =
        url->scheme + "://" + url->host + ":" + url->PortOr(url->scheme == "https" ? "443" : "80") + "|" + proxy_address;

    CURL* curl = TakeIdle(key);
    if (curl == nullptr) curl = curl_easy_init();
    if (curl == nullptr) return base::Error(op + "out of memory");

    Transfer t;
    t.curl = curl;
    t.on_head = &on_head;
    t.max_body = options_.max_body_bytes;
    t.tls_limit = options_.tls_handshake_timeout;

    Slist headers;
    bool built = true;
    for (const Header& h : req.headers) built = built && Append(headers, h.name + ": " + h.value);
    // Leave out what curl would add unasked: Accept, Expect, and a form
    // Content-Type for bodies.
    built = built && Append(headers, "Accept:") && Append(headers, "Expect:");
    if (!HasHeader(req.headers, "Content-Type")) built = built && Append(headers, "Content-Type:");
    if (!built) {
      curl_easy_cleanup(curl);
      return base::Error(op + "out of memory");
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle_time.count()));
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &OnReady);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);

    // Proxy: decided here, never by curl from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_address.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy->has_value()) {
      const net::Url& p = **proxy;
      if (p.user) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, p.user->c_str());
      if (p.password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, p.password->c_str());
    }

    // Trust: a bundle or folder named in the environment replaces the
    // system's roots, for the server and for an HTTPS proxy alike.
    const std::optional<std::string> cert_file = NonEmpty(options_.env("SSL_CERT_FILE"));
    const std::optional<std::string> cert_dir = NonEmpty(options_.env("SSL_CERT_DIR"));
    if (cert_file || cert_dir) {
      const char* file = cert_file ? cert_file->c_str() : nullptr;
      const char* dir = cert_dir ? cert_dir->c_str() : nullptr;
      curl_easy_setopt(curl, CURLOPT_CAINFO, file);
      curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file);
      curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, dir);
    } else {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    }

    if (req.method == "GET" && !req.body) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && !req.body) {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      // With no body, POST, PUT and PATCH still say Content-Length: 0.
      std::string_view body = req.body.value_or(std::string_view());
      if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      }
      if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    t.started = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    // The header list goes with this call; the handle must not point at it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    if (t.declined) {
      // The head was refused: its connection is unusable, so is the handle's.
      curl_easy_cleanup(curl);
      return HttpResponse{std::move(t.head), {}};
    }
    if (rc != CURLE_OK) {
      std::string text;
      if (t.tls_timed_out) {
        text = "net/http: TLS handshake timeout";
      } else if (t.body_too_large) {
        text = "http: response body larger than " + std::to_string(t.max_body) + " bytes";
      } else {
        text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
      }
      curl_easy_cleanup(curl);
      return base::Error(op + text);
    }
    if (!t.head_done) {
      curl_easy_cleanup(curl);
      return base::Error(op + "no answer from the server");
    }
    GiveBack(key, curl);
    return HttpResponse{std::move(t.head), std::move(t.body)};
  }

 private:
  static std::optional<std::string> NonEmpty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  CURL* TakeIdle(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    CURL* c = it->second.back();
    it->second.pop_back();
    --idle_total_;
    return c;
  }

  void GiveBack(const std::string& key, CURL* curl) {
    // Options (and their pointers into this call) cleared; the live
    // connection stays with the handle.
    curl_easy_reset(curl);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& list = idle_[key];
      if (list.size() < options_.max_idle_per_host && idle_total_ < options_.max_idle_total) {
        list.push_back(curl);
        ++idle_total_;
        return;
      }
    }
    curl_easy_cleanup(curl);  // closes its connection
  }

  const CurlOptions options_;
  std::mutex mu_;  // guards idle_ and idle_total_
  std::unordered_map<std::string, std::vector<CURL*>> idle_;
  size_t idle_total_ = 0;
};

}  // namespace

std::unique_ptr<HttpTransport> NewCurlTransport(CurlOptions options) {
  return std::make_unique<CurlTransport>(std::move(options));
}

}  // namespace discord::rest
