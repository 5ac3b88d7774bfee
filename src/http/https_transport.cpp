#include "http/https_transport.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/exchange.h"
#include "http/h1_conn.h"
#include "http/h2_conn.h"
#include "net/dial.h"
#include "net/header_field.h"
#include "net/tls_stream.h"
#include "net/url.h"
#include "platform/poller.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace http {

// Where requests go: one per scheme, host, port and proxy, with the
// requests waiting for a connection and the connections it has.
struct Place {
  std::string key;
  net::Url target;
  std::string port;
  bool tls = true;
  enum class Protocol { kUnknown, kHttp2, kHttp1 } protocol = Protocol::kUnknown;
  // What its server allowed on its last HTTP/2 connection: new ones assume
  // it until their own SETTINGS come.
  uint32_t learned_streams = 100;
  std::list<Exchange*> queue;  // waiting, in the order they are to go
  std::vector<Conn*> conns;    // open (not yet closed)
  size_t dialing = 0;          // connections being set up
  bool dirty = false;          // something changed: hand out, dial
  // After a dial failed, no new one starts before this: a server that
  // refuses connections is not asked again and again while requests wait.
  Clock::time_point no_dial_until{};
};

namespace {

// A connection being set up on a thread of its own.
struct Dial {
  Place* place = nullptr;
  net::DialCanceller canceller;
  std::thread thread;
  // Set by the dial's thread under the transport's lock; read by the I/O
  // thread once it has joined that thread.
  std::optional<base::Result<std::unique_ptr<net::PolledStream>>> result;
};

// Connections being set up at once, in all.
constexpr size_t kMaxDials = 32;
// HTTP/1.1 connections per place, open or being set up: beyond them,
// requests wait for one to end its exchange.
constexpr size_t kMaxHttp1Connections = 16;
// HTTP/2 connections per place: when every one is full, requests wait.
constexpr size_t kMaxHttp2Connections = 8;
// After a failed dial, the place's next one waits this long (unless no
// connection at all is left to it).
constexpr Clock::duration kDialPause = std::chrono::milliseconds(500);
// The bytes one read takes from a connection.
constexpr size_t kReadBuffer = 64 * 1024;

// "Post" for "POST": the operation's name in error messages.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = text::AsciiLower(op[i]);
  return op;
}

class HttpsTransport final : public Transport, public ConnOwner {
 public:
  explicit HttpsTransport(HttpsOptions options);
  ~HttpsTransport() override;

  void Start(const Request& req, HeadHandler on_head, Done done) override;
  Clock::duration StalledFor() const override;

 private:
  // ConnOwner, on the I/O thread.
  void Finish(Exchange& ex, base::Status failure) override;
  void Requeue(Exchange& ex) override;
  void Changed(Conn& conn) override;

  void Run();
  // Takes what other threads handed over; false once the transport closes.
  bool TakeHandedOver();
  void Admit(std::unique_ptr<Exchange> ex);
  // A dial has ended: its thread is joined, its connection put to use.
  void Connected(Dial& dial);
  void Dialed(Place& place, base::Result<std::unique_ptr<net::PolledStream>> result);
  // Hands the place's waiting requests to connections with room, and
  // starts connections for those left.
  void Pump(Place& place);
  void StartDial(Place& place);
  // Ends the exchange: its outcome to its caller, its record gone.
  void Complete(Exchange& ex, base::Result<Response> outcome);
  // Requests past their time, connections' timed checks, idle connections.
  std::optional<Clock::time_point> Timers(Clock::time_point now);
  // Closes idle connections beyond the limits.
  void TrimIdle(Clock::time_point now);
  // Forgets connections that have closed.
  void Reap();
  void CloseEverything();

  const HttpsOptions options_;
  const ConnSettings conn_settings_;
  std::unique_ptr<platform::Poller> poller_;
  std::shared_ptr<net::TlsContext> tls_;
  base::Status setup_;  // why the transport cannot work, if it cannot (set by the constructor)

  // Requests handed over and not ended, and when one last ended (or the
  // first of them began), in nanoseconds of Clock: for StalledFor.
  std::atomic<size_t> under_way_{0};
  std::atomic<int64_t> progress_ns_{0};

  std::mutex mu_;  // guards incoming_, dials_done_ and stopping_
  std::vector<std::unique_ptr<Exchange>> incoming_;
  std::vector<Dial*> dials_done_;
  bool stopping_ = false;

  // The I/O thread's alone.
  std::unordered_map<std::string, std::unique_ptr<Place>> places_;
  std::unordered_map<Exchange*, std::unique_ptr<Exchange>> exchanges_;  // every one handed over and not ended
  std::multimap<Clock::time_point, Exchange*> deadlines_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Dial>> dials_;  // running or done, not yet joined
  size_t dials_running_ = 0;
  std::string read_buffer_;
  uint64_t next_exchange_ = 0;
  uint64_t next_conn_ = 0;
  bool reap_ = false;  // a connection has closed

  std::thread io_;  // started last, joined by the destructor
};

HttpsTransport::HttpsTransport(HttpsOptions options)
    : options_(std::move(options)),
      conn_settings_{options_.ping_after, options_.ping_timeout},
      read_buffer_(kReadBuffer, '\0') {
  auto poller = platform::Poller::New();
  if (!poller.ok()) {
    setup_ = base::Error("the HTTPS client cannot wait on sockets: " + poller.error().text());
    return;
  }
  poller_ = std::move(*poller);
  try {
    io_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    setup_ = base::Error(std::string("the HTTPS client could not start its I/O thread: ") + e.what());
  }
}

HttpsTransport::~HttpsTransport() {
  if (io_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    poller_->Wake();
    io_.join();
  }
}

void HttpsTransport::Start(const Request& req, HeadHandler on_head, Done done) {
  const std::string op = OpName(req.method) + " " + text::Quote(req.url) + ": ";
  auto refuse = [&](std::string text, base::ErrorCode code = base::ErrorCode::kUnknown) {
    done(base::Error(op + std::move(text), code));
  };
  base::Result<net::Url> url = net::ParseUrl(req.url);
  if (!url.ok()) return refuse(url.error().text());
  if (url->scheme != "https" && url->scheme != "http") {
    return refuse("unsupported protocol scheme " + text::Quote(url->scheme));
  }
  if (url->host.empty()) return refuse("http: no Host in request URL");
  for (const Header& h : req.headers) {
    if (base::Status checked = net::CheckHeaderField(h.name, h.value); !checked.ok()) return refuse(checked.text());
  }
  base::Result<std::optional<net::Url>> proxy = net::ProxyFor(*url, options_.env);
  if (!proxy.ok()) return refuse("proxyconnect: " + proxy.error().text());
  if (!setup_.ok()) return refuse(setup_.text(), base::ErrorCode::kStopping);

  auto ex = std::make_unique<Exchange>();
  ex->op = op;
  ex->method = req.method;
  ex->scheme = url->scheme;
  ex->authority = url->HostPort();
  ex->target = url->RequestTarget();
  ex->fields = req.headers;
  if (req.body) ex->body = std::string(*req.body);
  ex->on_head = std::move(on_head);
  ex->done = std::move(done);
  ex->deadline = Clock::now() + options_.request_timeout;
  ex->max_body = options_.max_body_bytes;
  const std::string default_port = url->scheme == "https" ? "443" : "80";
  ex->place_key = url->scheme + "://" + url->host + ":" + url->PortOr(default_port) + "|" +
                  (proxy->has_value() ? (**proxy).scheme + "://" + (**proxy).HostPort() : "");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      if (under_way_.fetch_add(1) == 0) progress_ns_.store(Clock::now().time_since_epoch().count());
      incoming_.push_back(std::move(ex));
    }
  }
  // Refused outside the lock: done may start another request.
  if (ex != nullptr) return ex->done(base::Error(op + "the HTTPS client was closed", base::ErrorCode::kStopping));
  poller_->Wake();
}

Clock::duration HttpsTransport::StalledFor() const {
  if (under_way_.load() == 0) return {};
  return Clock::now() - Clock::time_point(Clock::duration(progress_ns_.load()));
}

bool HttpsTransport::TakeHandedOver() {
  std::vector<std::unique_ptr<Exchange>> incoming;
  std::vector<Dial*> dialed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    incoming.swap(incoming_);
    dialed.swap(dials_done_);
  }
  for (Dial* d : dialed) Connected(*d);
  for (auto& ex : incoming) Admit(std::move(ex));
  return true;
}

void HttpsTransport::Admit(std::unique_ptr<Exchange> owned) {
  Exchange& ex = *owned;
  ex.id = ++next_exchange_;
  std::unique_ptr<Place>& place = places_[ex.place_key];
  if (place == nullptr) {
    place = std::make_unique<Place>();
    place->key = ex.place_key;
    // Parsed once already by Start: a place is made from a valid URL.
    place->target = *net::ParseUrl(ex.scheme + "://" + ex.authority + "/");
    place->tls = ex.scheme == "https";
    place->port = place->target.PortOr(place->tls ? "443" : "80");
  }
  ex.place = place.get();
  ex.timer = deadlines_.emplace(ex.deadline, &ex);
  exchanges_.emplace(&ex, std::move(owned));
  ex.in_queue = place->queue.insert(place->queue.end(), &ex);
  ex.queued = true;
  place->dirty = true;
}

void HttpsTransport::Requeue(Exchange& ex) {
  // It goes before those that came after it, so that order holds.
  Place& place = *ex.place;
  auto at = std::find_if(place.queue.begin(), place.queue.end(), [&](const Exchange* e) { return e->id > ex.id; });
  ex.in_queue = place.queue.insert(at, &ex);
  ex.queued = true;
  place.dirty = true;
}

void HttpsTransport::Finish(Exchange& ex, base::Status failure) {
  if (!failure.ok()) return Complete(ex, base::Error(ex.op + failure.text(), failure.error().code()));
  base::Result<Response> outcome = ex.Finish();
  if (!outcome.ok()) return Complete(ex, base::Error(ex.op + outcome.error().text(), outcome.error().code()));
  Complete(ex, std::move(outcome));
}

void HttpsTransport::Complete(Exchange& ex, base::Result<Response> outcome) {
  if (ex.queued) {
    ex.place->queue.erase(ex.in_queue);
    ex.queued = false;
  }
  deadlines_.erase(ex.timer);
  auto it = exchanges_.find(&ex);
  std::unique_ptr<Exchange> owned = std::move(it->second);
  exchanges_.erase(it);
  Done done = std::move(ex.done);
  owned.reset();
  progress_ns_.store(Clock::now().time_since_epoch().count());
  under_way_.fetch_sub(1);
  done(std::move(outcome));
}

void HttpsTransport::Changed(Conn& conn) {
  Place& place = *conn.place();
  place.dirty = true;
  if (conn.closed()) {
    reap_ = true;
  } else if (conn.h2()) {
    const auto& h2 = static_cast<const H2Conn&>(conn);
    if (h2.settled()) place.learned_streams = h2.StreamLimit();
  }
}

void HttpsTransport::Connected(Dial& dial) {
  dial.thread.join();
  Place& place = *dial.place;
  base::Result<std::unique_ptr<net::PolledStream>> result = std::move(*dial.result);
  dials_.erase(std::find_if(dials_.begin(), dials_.end(), [&](const auto& d) { return d.get() == &dial; }));
  Dialed(place, std::move(result));
}

void HttpsTransport::Dialed(Place& place, base::Result<std::unique_ptr<net::PolledStream>> result) {
  --place.dialing;
  --dials_running_;
  place.dirty = true;
  if (!result.ok()) {
    const base::Error& why = result.error();
    auto fail_front = [&] {
      Exchange& ex = *place.queue.front();
      Complete(ex, base::Error(ex.op + why.text(), why.code()));
    };
    const bool usable =
        std::any_of(place.conns.begin(), place.conns.end(), [](const Conn* c) { return !c->Retiring(); });
    if (!usable && place.dialing == 0) {
      // Nothing else can take the waiting requests: they fail with the reason.
      while (!place.queue.empty()) fail_front();
      return;
    }
    // Others may take them; an HTTP/1.1 dial was for one request, which
    // fails with it.
    if (place.protocol == Place::Protocol::kHttp1 && !place.queue.empty()) fail_front();
    place.no_dial_until = Clock::now() + kDialPause;
    return;
  }
  std::unique_ptr<net::PolledStream> stream = std::move(*result);
  std::unique_ptr<Conn> conn;
  if (stream->protocol() == "h2") {
    place.protocol = Place::Protocol::kHttp2;
    conn = std::make_unique<H2Conn>(*this, &place, std::move(stream), ++next_conn_, conn_settings_, &read_buffer_,
                                    place.learned_streams);
  } else {
    place.protocol = Place::Protocol::kHttp1;
    auto h1 = std::make_unique<H1Conn>(*this, &place, std::move(stream), ++next_conn_, conn_settings_, &read_buffer_);
    h1->Quiet();  // new, and nothing has been asked of it yet
    conn = std::move(h1);
  }
  place.conns.push_back(conn.get());
  conns_.push_back(std::move(conn));
}

void HttpsTransport::StartDial(Place& place) {
  ++place.dialing;
  ++dials_running_;
  auto dial = std::make_unique<Dial>();
  dial->place = &place;
  Dial* d = dial.get();
  net::DialOptions dial_options;
  dial_options.tls = place.tls;
  dial_options.tls_context = tls_;
  dial_options.alpn = {"h2", "http/1.1"};
  dial_options.handshake_limit = options_.tls_handshake_timeout;
  dial_options.canceller = &d->canceller;
  const platform::Deadline deadline = Clock::now() + options_.connect_timeout;
  try {
    d->thread = std::thread([this, d, target = place.target, port = place.port, dial_options, deadline] {
      auto result = net::Dial(target, port, deadline, dial_options, options_.env);
      std::lock_guard<std::mutex> lock(mu_);
      d->result = std::move(result);
      dials_done_.push_back(d);
      poller_->Wake();
    });
  } catch (const std::system_error& e) {
    // No thread: as if the dial had failed at once.
    Dialed(place, base::Error(std::string("cannot start a thread to connect: ") + e.what()));
    return;
  }
  dials_.push_back(std::move(dial));
}

void HttpsTransport::Pump(Place& place) {
  place.dirty = false;
  // To connections with room, the fullest first, so that connections fill
  // before more are used.
  while (!place.queue.empty()) {
    Conn* best = nullptr;
    for (Conn* c : place.conns) {
      if (c->closed() || c->Room() == 0) continue;
      if (best == nullptr || c->Load() > best->Load()) best = c;
    }
    if (best == nullptr) break;
    Exchange& ex = *place.queue.front();
    place.queue.pop_front();
    ex.queued = false;
    best->Assign(ex);
  }
  if (place.queue.empty()) return;

  // New connections for what is left.
  const size_t waiting = place.queue.size();
  if (place.no_dial_until != Clock::time_point{}) return;
  if (place.protocol == Place::Protocol::kHttp1) {
    // One connection for each waiting request, beyond those coming, up to
    // the place's limit; past it, requests wait for a connection to end
    // its exchange.
    size_t open = 0;
    for (const Conn* c : place.conns) open += c->closed() ? 0 : 1;
    while (place.dialing < waiting && open + place.dialing < kMaxHttp1Connections && dials_running_ < kMaxDials) {
      StartDial(place);
    }
    return;
  }
  // HTTP/2, or not known yet (a new connection is assumed to be HTTP/2):
  // one new connection at a time, and only once every open one is full by
  // its server's own SETTINGS, closing, or in doubt. One whose SETTINGS have
  // not come may well take all that waits.
  if (place.dialing > 0) return;
  size_t open_h2 = 0;
  for (const Conn* c : place.conns) {
    if (!c->h2() || c->closed() || c->Retiring()) continue;
    ++open_h2;
    const auto* h2 = static_cast<const H2Conn*>(c);
    if (!h2->in_doubt() && (!h2->settled() || h2->Room() > 0)) return;
  }
  if (open_h2 < kMaxHttp2Connections && dials_running_ < kMaxDials) StartDial(place);
}

std::optional<Clock::time_point> HttpsTransport::Timers(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Exchange& ex = *deadlines_.begin()->second;
    const std::string late = std::string("context deadline exceeded (Client.Timeout exceeded while ") +
                             (ex.head_seen ? "reading body" : "awaiting headers") + ")";
    if (ex.conn != nullptr) {
      // The connection lets go of it, and calls Finish.
      ex.conn->Abandon(ex, base::Error(late, base::ErrorCode::kTimeout));
      if (exchanges_.count(&ex) == 0) continue;
      ex.conn = nullptr;
    }
    Complete(ex, base::Error(ex.op + late, base::ErrorCode::kTimeout));
  }
  std::optional<Clock::time_point> next;
  auto sooner = [&](std::optional<Clock::time_point> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (!deadlines_.empty()) sooner(deadlines_.begin()->first);
  for (auto& [key, place] : places_) {
    if (place->no_dial_until == Clock::time_point{}) continue;
    if (place->no_dial_until <= now) {
      place->no_dial_until = {};
      place->dirty = true;  // its waiting requests may dial again
    } else if (!place->queue.empty()) {
      sooner(place->no_dial_until);
    }
  }
  for (const auto& c : conns_) {
    if (c->closed()) continue;
    sooner(c->Tick(now));
    if (c->closed() || c->Load() != 0) continue;
    sooner(c->idle_since() + options_.max_idle_time);
    if (now - c->idle_since() < options_.idle_after) sooner(c->idle_since() + options_.idle_after);
  }
  return next;
}

void HttpsTransport::TrimIdle(Clock::time_point now) {
  std::vector<Conn*> idle;
  for (const auto& c : conns_) {
    if (c->closed() || c->Load() != 0) continue;
    // Past its idle time, or taking nothing more (GOAWAY) with nothing on it.
    if (now - c->idle_since() >= options_.max_idle_time || c->Retiring()) {
      c->Close(base::Error("idle"));
      continue;
    }
    // A busy client's connection has nothing to do now and then, for a
    // moment between an answer and the next request: it counts as idle once
    // it has had nothing for a while, so that a burst does not close and
    // open connections again and again.
    if (now - c->idle_since() < options_.idle_after) continue;
    idle.push_back(c.get());
  }
  // The most recently used are kept: within each place, then in all.
  std::sort(idle.begin(), idle.end(), [](const Conn* a, const Conn* b) { return a->idle_since() > b->idle_since(); });
  std::unordered_map<const Place*, size_t> per_place;
  size_t kept = 0;
  for (Conn* c : idle) {
    if (c->place()->queue.size() > 0) {
      ++kept;  // about to be used
      continue;
    }
    if (++per_place[c->place()] > options_.max_idle_per_host || ++kept > options_.max_idle_total) {
      c->Close(base::Error("idle"));
    }
  }
}

void HttpsTransport::Reap() {
  reap_ = false;
  for (auto& [key, place] : places_) {
    std::erase_if(place->conns, [](Conn* c) { return c->closed(); });
  }
  std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->closed(); });
}

void HttpsTransport::Run() {
  auto made = net::NewTlsContext(options_.env);
  if (made.ok()) tls_ = std::move(*made);
  std::vector<platform::Poller::Watch> watches;
  std::vector<Conn*> watched;
  std::vector<platform::Poller::Ready> ready;
  std::vector<bool> was_ready;
  std::optional<Clock::time_point> next_timer;
  bool again = false;  // work is left for at once
  for (;;) {
    watches.clear();
    watched.clear();
    for (const auto& c : conns_) {
      if (c->closed()) continue;
      watches.push_back({&c->socket(), true, c->WantsWrite()});
      watched.push_back(c.get());
    }
    platform::Deadline wake = again ? Clock::now() : next_timer;
    if (base::Status st = poller_->Wait(watches, wake, ready); !st.ok()) {
      // The system's wait itself failed: what waits cannot be served. A
      // moment's pause keeps a lasting failure from spinning.
      while (!exchanges_.empty()) {
        Exchange& ex = *exchanges_.begin()->first;
        if (ex.conn != nullptr) ex.conn->Close(st.error());
        if (exchanges_.count(&ex) != 0) Complete(ex, base::Error(ex.op + st.text()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!TakeHandedOver()) break;
    const Clock::time_point now = Clock::now();
    was_ready.assign(watched.size(), false);
    for (const platform::Poller::Ready& r : ready) {
      was_ready[r.watch] = true;
      watched[r.watch]->OnReady(r.read, r.write, now);
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (!was_ready[i] && !watched[i]->closed()) watched[i]->Quiet();
    }
    next_timer = Timers(now);
    TrimIdle(now);
    if (reap_) Reap();
    for (auto& [key, place] : places_) {
      if (place->dirty) Pump(*place);
    }
    for (const auto& c : conns_) c->Flush();
    if (reap_) Reap();
    again = reap_;
    for (auto& [key, place] : places_) again = again || (place->dirty && !place->queue.empty());
  }
  CloseEverything();
}

void HttpsTransport::CloseEverything() {
  for (auto& d : dials_) d->canceller.Cancel();
  for (auto& d : dials_) {
    if (d->thread.joinable()) d->thread.join();
  }
  dials_.clear();
  for (const auto& c : conns_) {
    if (!c->closed()) c->Close(base::Error("the HTTPS client was closed", base::ErrorCode::kStopping));
  }
  std::vector<std::unique_ptr<Exchange>> incoming;
  {
    std::lock_guard<std::mutex> lock(mu_);
    incoming.swap(incoming_);
  }
  for (auto& ex : incoming) {
    Done done = std::move(ex->done);
    under_way_.fetch_sub(1);
    done(base::Error(ex->op + "the HTTPS client was closed", base::ErrorCode::kStopping));
  }
  while (!exchanges_.empty()) {
    Exchange& ex = *exchanges_.begin()->first;
    Complete(ex, base::Error(ex.op + "the HTTPS client was closed", base::ErrorCode::kStopping));
  }
  conns_.clear();
}

}  // namespace

std::unique_ptr<Transport> NewHttpsTransport(HttpsOptions options) {
  return std::make_unique<HttpsTransport>(std::move(options));
}

}  // namespace http
