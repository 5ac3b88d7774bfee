#include "discord/rest/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "discord/rest/connection_book.h"
#include "discord/rest/curl_tls_session.h"
#include "discord/rest/stream_admission.h"
#include "discord/rest/tls_handshake_limit.h"
#include "net/header_field.h"
#include "net/url.h"
#include "platform/raw_socket.h"
#include "platform/tls_trust.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace discord::rest {

namespace {

using Clock = std::chrono::steady_clock;

// A request of which nothing left the client (curl put it on a connection
// that was not up) is sent again at most this many times, within its
// request time-out.
constexpr int kMaxUnsentRetries = 8;
// The I/O thread's longest sleep: with nothing running it sleeps until
// woken (a new request, or the transport closing), at most this long.
constexpr int kIdleWaitMs = 60'000;
// Its longest sleep while transfers run.
constexpr int kBusyWaitMs = 1'000;
// curl times each transfer itself, with what is left of its request
// time-out; should one outlive that (one waiting in curl's own queue is not
// timed), the I/O thread ends it this long after its deadline.
constexpr Clock::duration kBackstopGrace = std::chrono::seconds(1);

// "Post" for "POST": the operation's name in error messages.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = text::AsciiLower(op[i]);
  return op;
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

std::optional<std::string> NonEmpty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Whether a socket's TCP connection is established.
bool PeerConnected(curl_socket_t fd) { return platform::RawSocketConnected(fd); }

// A new TLS context for a connection without SSL_CERT_FILE or SSL_CERT_DIR:
// the system's roots, installed as the gateway's connection installs them.
// (Where libcurl has a compiled-in bundle too, as on Debian, it holds the
// same roots; on Windows this is the only source.)
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  return platform::LoadSystemRoots(static_cast<ssl_ctx_st*>(ssl_ctx)).ok() ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

class CurlTransport;

// One request in flight. The transport owns it from Start until its
// outcome has been handed to done.
struct Transfer {
  // Set before the hand-over, constant afterwards.
  CurlTransport* transport = nullptr;
  std::string op;    // "Post \"<url>\": ", the start of every error text
  std::string host;  // the URL's host
  // The request, kept until curl's handle is made (SetUp) and for curl.
  std::string method;
  std::string url;
  std::optional<std::string> request_body;
  std::string proxy_address;  // "" for none
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
  HeadHandler on_head;
  HttpTransport::Done done;
  CURL* curl = nullptr;  // made by SetUp
  std::string place_key;  // names its Place
  size_t max_body = 0;
  size_t max_idle_per_host = 0;
  uint64_t id = 0;  // numbers it for its place's admission
  Clock::time_point handed_over;
  Clock::time_point deadline;  // handed_over + request time-out
  Clock::time_point backstop;  // deadline + kBackstopGrace
  Slist headers;

  // The I/O thread's alone.
  bool on_http1 = false;    // its connection speaks HTTP/1.x
  char errbuf[CURL_ERROR_SIZE] = {0};
  Place* place = nullptr;
  HeadReader head_reader;   // the head being read
  ResponseHead& head() { return head_reader.head(); }
  bool body_too_large = false;
  bool tls_timed_out = false;
  bool ready = false;       // has a connection; the request is about to go
  // curl put it on a connection that is not up, and it was stopped before
  // a byte of it went out: it is sent again.
  bool unplaced = false;
  int resent = 0;           // times it was sent again so
  bool reported_open = false;  // its admission knows it opened a connection
  // The connection it runs on, and whether it is to stay once this transfer
  // ends.
  ConnectionBook::Hold hold;
  // The sockets curl opened for this transfer and has not closed (several
  // while it tries addresses side by side): a new connection is one of
  // them, and the TLS limit starts on whichever connects.
  ConnectionBook::OpenSockets sockets;
  TlsHandshakeLimit tls;
  std::string body;
  bool declined = false;  // on_head asked for the body to be dropped
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)), multi_(NewMulti(options_)) {
    if (multi_ == nullptr) return;
    try {
      io_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Left without a thread: every request fails.
    }
  }

  ~CurlTransport() override {
    if (io_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
      }
      curl_multi_wakeup(multi_);
      io_.join();
    }
    // Closes the connections still cached.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void Start(const HttpRequest& req, HeadHandler on_head, Done done) override {
    const std::string op = OpName(req.method) + " " + text::Quote(req.url) + ": ";
    auto refuse = [&](std::string text) { done(base::Error(op + std::move(text))); };
    base::Result<net::Url> url = net::ParseUrl(req.url);
    if (!url.ok()) return refuse(url.error().text());
    if (url->scheme != "https" && url->scheme != "http") {
      return refuse("unsupported protocol scheme " + text::Quote(url->scheme));
    }
    if (url->host.empty()) return refuse("http: no Host in request URL");
    for (const Header& h : req.headers) {
      if (base::Status checked = net::CheckHeaderField(h.name, h.value); !checked.ok()) {
        return refuse(checked.text());
      }
    }
    base::Result<std::optional<net::Url>> proxy = net::ProxyFor(*url, options_.env);
    if (!proxy.ok()) return refuse("proxyconnect: " + proxy.error().text());
    if (!io_.joinable()) return refuse("the HTTPS client could not start its I/O thread");

    std::string proxy_address;
    if (proxy->has_value()) {
      const net::Url& p = **proxy;
      std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
      std::string default_port = p.scheme == "https" ? "443" : p.scheme.starts_with("socks") ? "1080" : "80";
      proxy_address = p.scheme + "://" + host + ":" + p.PortOr(default_port);
    }

    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.transport = this;
    t.op = op;
    t.host = url->host;
    t.on_head = std::move(on_head);
    t.done = std::move(done);
    t.place_key =
        url->scheme + "://" + url->host + ":" + url->PortOr(url->scheme == "https" ? "443" : "80") + "|" + proxy_address;
    t.max_body = options_.max_body_bytes;
    t.max_idle_per_host = options_.max_idle_per_host;
    t.tls = TlsHandshakeLimit(options_.tls_handshake_timeout);

    bool built = true;
    for (const Header& h : req.headers) built = built && Append(t.headers, h.name + ": " + h.value);
    // Leave out what curl would add unasked: Accept, Expect, and a form
    // Content-Type for bodies.
    built = built && Append(t.headers, "Accept:") && Append(t.headers, "Expect:");
    if (!HasHeader(req.headers, "Content-Type")) built = built && Append(t.headers, "Content-Type:");
    if (!built) return t.done(base::Error(op + "out of memory"));
    t.method = req.method;
    t.url = req.url;
    if (req.body) t.request_body = std::string(*req.body);
    t.proxy_address = proxy_address;
    if (proxy->has_value()) {
      t.proxy_user = (**proxy).user;
      t.proxy_password = (**proxy).password;
    }

    // Hand over. The I/O thread ends every transfer, by its backstop at the
    // latest, so done is always called.
    t.handed_over = Clock::now();
    t.deadline = t.handed_over + options_.request_timeout;
    t.backstop = t.deadline + kBackstopGrace;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(owned.release());
    }
    curl_multi_wakeup(multi_);
  }

 private:
  static CURLM* NewMulti(const CurlOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] {
      // Threads that outlive main may be inside OpenSSL at exit; keep its
      // clean-up at exit from freeing its locks under them.
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
      curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return nullptr;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
    // The cache closes its oldest idle connection beyond this many.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_total));
    return multi;
  }

  // The I/O thread: takes handed-over transfers, lets them go to curl as
  // their places admit them, drives curl and hands heads and results back,
  // until the transport closes.
  void Run() {
    std::vector<Transfer*> added;
    for (;;) {
      bool stopping = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        added.swap(queue_);
        stopping = stopping_;
      }
      if (stopping) {
        for (Transfer* t : added) Closed(*t);
        for (auto& [id, t] : waiting_) Closed(*t);
        waiting_.clear();
        while (!running_.empty()) {
          Transfer& t = *running_.back();
          Detach(t);
          Closed(t);
        }
        return;
      }
      for (Transfer* t : added) Queue(*t, /*again=*/false);
      added.clear();

      // curl runs after each round of admissions: what it does (a
      // connection up, an answer's head, a request placed or ended) may let
      // more go, a lone request finding out whether a connection takes one
      // more stream above all. The next wake-up goes on where these stop.
      bool admitted = AdmitWaiting();
      for (int round = 0; round < 32; ++round) {
        int still_running = 0;
        (void)curl_multi_perform(multi_, &still_running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
          if (msg->msg != CURLMSG_DONE) continue;
          const CURLcode result = msg->data.result;
          void* t = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
          End(*static_cast<Transfer*>(t), result);
        }
        for (auto& [key, place] : places_) place.admission.EndOfPass();
        admitted = AdmitWaiting();
        if (!admitted) break;
      }
      // Admitted in the last round and not yet seen by curl: at once.
      const bool again = admitted;

      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < running_.size();) {
        Transfer& t = *running_[i];
        if (now < t.backstop) {
          ++i;
          continue;
        }
        TimedOut(t, now);
        End(t, CURLE_OPERATION_TIMEDOUT);  // takes it off running_
      }
      std::erase_if(waiting_, [&](const auto& entry) {
        Transfer& t = *entry.second;
        if (now < t.deadline) return false;
        t.place->admission.Dequeue(t.id);
        TimedOut(t, now);
        Complete(t, t.unplaced ? CURLE_FAILED_INIT : CURLE_OPERATION_TIMEDOUT);
        return true;
      });
      (void)curl_multi_poll(multi_, nullptr, 0, again ? 0 : WaitMs(now), nullptr);
    }
  }

  static void TimedOut(Transfer& t, Clock::time_point now) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.handed_over);
    std::snprintf(t.errbuf, sizeof t.errbuf, "Operation timed out after %lld milliseconds with %zu bytes received",
                  static_cast<long long>(waited.count()), t.body.size());
  }

  // How long the I/O thread may sleep: curl_multi_poll shortens it further
  // to curl's own next time-out. A waiting transfer waits for a running
  // one, whose end wakes the thread, or for its deadline.
  int WaitMs(Clock::time_point now) const {
    if (running_.empty() && waiting_.empty()) return kIdleWaitMs;
    Clock::time_point next = now + std::chrono::milliseconds(kBusyWaitMs);
    for (const Transfer* t : running_) {
      next = std::min(next, t->backstop);
      if (!t->ready) {
        if (std::optional<Clock::time_point> tls_deadline = t->tls.deadline()) next = std::min(next, *tls_deadline);
      }
    }
    for (const auto& [id, t] : waiting_) next = std::min(next, t->deadline);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, kBusyWaitMs));
  }

  // Puts a transfer in its place's queue; one sent again goes first.
  void Queue(Transfer& t, bool again) {
    if (t.id == 0) {
      t.id = ++last_transfer_id_;
      t.place = &places_[t.place_key];
    }
    waiting_[t.id] = &t;
    if (again) {
      t.place->admission.EnqueueFront(t.id);
    } else {
      t.place->admission.Enqueue(t.id);
    }
  }

  // Hands curl what the places admit. Not from within curl's callbacks,
  // where the multi handle takes no new transfers. Returns whether any went.
  bool AdmitWaiting() {
    bool any = false;
    for (auto& [key, place] : places_) {
      if (place.admission.queued() == 0) continue;
      for (uint64_t id : place.admission.Admit()) {
        auto it = waiting_.find(id);
        if (it == waiting_.end()) continue;
        Transfer& t = *it->second;
        waiting_.erase(it);
        Add(t);
        any = true;
      }
    }
    return any;
  }

  // Makes the transfer's curl handle, when it first goes to curl: one that
  // waits in its place's queue holds only its request, not curl's buffers.
  // False when curl cannot make one.
  bool SetUp(Transfer& t) {
    t.curl = curl_easy_init();
    if (t.curl == nullptr) return false;
    CURL* curl = t.curl;

    curl_easy_setopt(curl, CURLOPT_PRIVATE, &t);
    // curl copies the URL and the other strings it is given.
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle_time.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    // A connection outlives the transfer that opened it: its socket is
    // closed with the transport as the callback's data.
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &OnReady);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);

    // Proxy: decided here, never by curl from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, t.proxy_address.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (t.proxy_user) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, t.proxy_user->c_str());
    if (t.proxy_password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, t.proxy_password->c_str());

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

    const std::string& method = t.method;
    if (method == "GET" && !t.request_body) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !t.request_body) {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      // With no body, POST, PUT and PATCH still say Content-Length: 0.
      const std::string& body = t.request_body ? *t.request_body : t.url;  // any non-null pointer
      const size_t size = t.request_body ? body.size() : 0;
      if (t.request_body || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());  // the transfer keeps the bytes
      }
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return true;

  }

  void Add(Transfer& t) {
    if (t.curl == nullptr && !SetUp(t)) {
      std::snprintf(t.errbuf, sizeof t.errbuf, "out of memory");
      t.place->admission.Left(t.id);
      Complete(t, CURLE_OUT_OF_MEMORY);
      return;
    }
    // curl times the transfer with what is left of its request time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
    curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    if (CURLMcode mc = curl_multi_add_handle(multi_, t.curl); mc != CURLM_OK) {
      std::snprintf(t.errbuf, sizeof t.errbuf, "%s", curl_multi_strerror(mc));
      t.place->admission.Left(t.id);
      Complete(t, CURLE_FAILED_INIT);
      return;
    }
    running_.push_back(&t);
  }

  // Takes a running transfer off the multi handle and the I/O thread's books.
  void Detach(Transfer& t) {
    curl_multi_remove_handle(multi_, t.curl);
    book_.Disown(t.sockets);
    book_.Leave(t.hold);
    running_.erase(std::find(running_.begin(), running_.end(), &t));
    t.place->admission.Left(t.id);
  }

  // A transfer has ended in curl. One of which nothing left the client goes
  // back to its place's queue while its time lasts: one stopped before it
  // was written (unplaced), and one that reached a connection but whose
  // request curl could not hand to it at all: "send: no filter connected"
  // (CURLE_FAILED_INIT, a connection not up after all), a connection that
  // had taken a GOAWAY by the time the request was to open a stream
  // (CURLE_HTTP2), or a write that failed outright (CURLE_SEND_ERROR), each
  // with no byte of the request counted as sent.
  void End(Transfer& t, CURLcode result) {
    bool unsent = t.unplaced;
    if (!unsent && t.ready && !t.head_reader.done() &&
        (result == CURLE_FAILED_INIT || result == CURLE_HTTP2 || result == CURLE_SEND_ERROR)) {
      long request_bytes = -1;
      unsent = curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK && request_bytes == 0;
      // Over HTTP/1.1 a request is acted on only once the server has read
      // all of it: a write that failed (the server had closed the
      // connection, which it had kept after its last answer) means it did
      // not, whatever part of the request went out before.
      const bool broken_http1 = result == CURLE_SEND_ERROR && t.on_http1;
      unsent = unsent || broken_http1;
      // It goes again on a connection of its own: in a burst, the other
      // kept connections may be ones the server is closing too (it closes
      // each right after its answer), and trying them one after another
      // could use up the tries.
      if (broken_http1) curl_easy_setopt(t.curl, CURLOPT_FRESH_CONNECT, 1L);
      // Over HTTP/2, curl 7.88 ends a transfer with a bare CURLE_HTTP2 (no
      // text of its own) when its session has nothing left to do as the
      // request is to go out or be read: the connection had taken a GOAWAY
      // and the stream was never active on it. A stream the server reset
      // or left unfinished ends with a text saying so, and is not sent
      // again.
      unsent = unsent || (result == CURLE_HTTP2 && t.errbuf[0] == '\0');
    }
    Detach(t);
    if (unsent && !t.head_reader.done() && t.body.empty() && t.resent < kMaxUnsentRetries && Clock::now() < t.deadline) {
      ++t.resent;
      t.unplaced = false;
      t.on_http1 = false;
      t.ready = false;
      t.reported_open = false;
      t.tls.Reset();
      t.head_reader = HeadReader{};
      t.errbuf[0] = '\0';
      Queue(t, /*again=*/true);
      return;
    }
    if (t.unplaced) {
      std::snprintf(t.errbuf, sizeof t.errbuf, "not sent: no connection was ready for it (%d tries)", t.resent + 1);
      result = CURLE_FAILED_INIT;
    }
    Complete(t, result);
  }

  void Closed(Transfer& t) {
    std::snprintf(t.errbuf, sizeof t.errbuf, "the HTTPS client was closed");
    Complete(t, CURLE_ABORTED_BY_CALLBACK);
  }

  // Hands the outcome to done and lets the transfer go; it is off the multi
  // handle (or was never on it). Not from within curl's callbacks.
  void Complete(Transfer& t, CURLcode result) {
    std::unique_ptr<Transfer> owned(&t);
    curl_easy_cleanup(t.curl);
    Done done = std::move(t.done);
    done(Outcome(t, result));
  }

  // What a finished transfer gives: its answer, or the client's message.
  static base::Result<HttpResponse> Outcome(Transfer& t, CURLcode result) {
    if (t.declined) return HttpResponse{std::move(t.head()), {}};
    if (result != CURLE_OK) {
      std::string text;
      base::ErrorCode code = base::ErrorCode::kUnknown;
      if (t.tls_timed_out) {
        text = "net/http: TLS handshake timeout";
      } else if (t.body_too_large) {
        text = "http: response body larger than " + std::to_string(t.max_body) + " bytes";
      } else if (result == CURLE_COULDNT_RESOLVE_HOST) {
        // curl's two texts say the same thing twice; the lookup's own cause
        // is not kept by curl (LookUpAgain finds it).
        text = "lookup " + t.host + ": " + curl_easy_strerror(result);
        code = base::ErrorCode::kNotResolved;
      } else {
        text = curl_easy_strerror(result);
        if (t.errbuf[0] != '\0') text += std::string(": ") + t.errbuf;
      }
      return base::Error(t.op + text, code);
    }
    if (!t.head_reader.done()) return base::Error(t.op + "no answer from the server");
    return HttpResponse{std::move(t.head()), std::move(t.body)};
  }

  // The final head is complete: over HTTP/1.1, decide whether its
  // connection may stay once the transfer ends (ConnectionBook::Keep), then
  // hand the head over. Requests waiting for the place take over
  // connections as they end: those are not left idle.
  void HeadComplete(Transfer& t) {
    t.place->admission.Answered(t.id);
    if (t.head().version.starts_with("HTTP/1") &&
        !book_.Keep(t.hold, t.place, t.max_idle_per_host, t.place->admission.queued())) {
      curl_easy_setopt(t.curl, CURLOPT_FORBID_REUSE, 1L);
    }
    t.declined = t.on_head && !t.on_head(t.head());
  }

  static size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t.head_reader.Feed(std::string_view(data, len))) t.transport->HeadComplete(t);
    // A declined head ends the transfer: its HTTP/2 stream is reset, its
    // HTTP/1.1 connection closed.
    return t.declined ? 0 : len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t.body.size() + len > t.max_body) {
      t.body_too_large = true;
      return 0;
    }
    t.body.append(data, len);
    return len;
  }

  // curl opens a socket for a transfer: one per address it tries, several
  // at once when it races IPv6 against IPv4.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto& t = *static_cast<Transfer*>(user);
    const curl_socket_t fd = platform::OpenRawSocket(addr->family, addr->socktype, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    t.transport->book_.Opened(fd, t.place, t.sockets);
    if (!t.reported_open) {
      t.reported_open = true;
      t.place->admission.Opened(t.id);
    }
    return fd;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    auto& self = *static_cast<CurlTransport*>(user);
    if (std::optional<ConnectionBook::Gone> gone = self.book_.Closed(fd)) gone->place->admission.Closed(gone->id);
    return platform::CloseRawSocket(fd);
  }

  // The transfer has its connection (new or reused) and the request is
  // about to go. The connection is known by its addresses and ports, or is
  // a new one of the transfer's own sockets (ConnectionBook). A connection
  // that is neither is one curl attached the transfer to while it was still
  // being set up (see stream_admission.h): the request is stopped here,
  // before a byte of it is sent, and sent again.
  static int OnReady(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto& t = *static_cast<Transfer*>(user);
    ConnectionBook& book = t.transport->book_;
    t.ready = true;
    book.Leave(t.hold);  // curl may start over on another connection
    const std::string addresses = ConnectionBook::Addresses(local_ip, local_port, remote_ip, remote_port);
    curl_socket_t fd = book.Find(addresses);
    if (fd != CURL_SOCKET_BAD) {
      if (book.Idle(fd) && PeerHasClosed(t.curl)) {
        // An idle connection the server has closed meanwhile, which curl
        // 7.88 takes for alive over HTTP/2 when it finds the end of the
        // stream. The request is stopped before it is written, and the
        // connection is not used again.
        curl_easy_setopt(t.curl, CURLOPT_FORBID_REUSE, 1L);
        t.unplaced = true;
        return CURL_PREREQFUNC_ABORT;
      }
    } else {
      fd = book.Identify(t.sockets, addresses, NegotiatedHttp2(t.curl));
    }
    if (fd == CURL_SOCKET_BAD) {
      t.unplaced = true;
      return CURL_PREREQFUNC_ABORT;
    }
    const ConnectionBook::Connection& c = book.Take(fd, t.hold);
    t.on_http1 = !c.h2;
    t.reported_open = false;
    t.place->admission.Reached(t.id, c.id, c.h2 ? Protocol::kHttp2 : Protocol::kHttp1);
    return CURL_PREREQFUNC_OK;
  }

  // Called on every pass of the I/O thread over a transfer that has a
  // connection being set up: ends one whose TLS handshake has not finished
  // within its limit (TlsHandshakeLimit). Every socket curl still holds open
  // for the transfer is watched, so the limit starts on whichever address
  // connected.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.ready) return 0;
    const bool passed =
        t.tls.Passed(Clock::now(), [&] { return std::any_of(t.sockets.begin(), t.sockets.end(), PeerConnected); });
    if (passed) t.tls_timed_out = true;
    return passed ? 1 : 0;
  }

  const CurlOptions options_;
  CURLM* const multi_;

  std::mutex mu_;  // guards queue_ and stopping_
  std::vector<Transfer*> queue_;  // handed over, not started yet (owned)
  bool stopping_ = false;

  // The I/O thread's alone (and the destructor's once it has joined).
  std::vector<Transfer*> running_;
  std::unordered_map<std::string, Place> places_;  // by Transfer::place_key
  std::unordered_map<uint64_t, Transfer*> waiting_;  // by Transfer::id: in their places' queues
  uint64_t last_transfer_id_ = 0;
  ConnectionBook book_;  // curl's sockets and connections

  std::thread io_;  // runs Run(); started last, joined by the destructor
};

}  // namespace

base::Result<HttpResponse> HttpTransport::Do(const HttpRequest& req, HeadHandler on_head) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<HttpResponse>> outcome;  // guarded by mu
  };
  auto waiter = std::make_shared<Waiter>();
  Start(req, std::move(on_head), [waiter](base::Result<HttpResponse> outcome) {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->outcome = std::move(outcome);
    waiter->cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->outcome.has_value(); });
  return std::move(*waiter->outcome);
}

std::unique_ptr<HttpTransport> NewCurlTransport(CurlOptions options) {
  return std::make_unique<CurlTransport>(std::move(options));
}

}  // namespace discord::rest
