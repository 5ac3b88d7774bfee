#include "discord/rest/rest_client.h"

#include <algorithm>
#include <utility>

#include "base/await.h"
#include "base/version.h"
#include "discord/client_log.h"
#include "json/decode.h"
#include "http/https_transport.h"
#include "timeutil/duration.h"

namespace discord::rest {
namespace {

// The body of a 429 answer as sent; "retry_after" is in seconds.
struct RateLimitBody {
  std::string bucket;
  std::string message;
  double retry_after = 0;
};

// The members of an error answer that Discord fills.
struct ErrorBody {
  int64_t code = 0;
  std::string message;
};

}  // namespace
}  // namespace discord::rest

template <>
struct json::Record<discord::rest::RateLimitBody> {
  static constexpr std::string_view kName = "TooManyRequests", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::rest::RateLimitBody::bucket>("bucket"),
      json::Field<&discord::rest::RateLimitBody::message>("message"),
      json::Field<&discord::rest::RateLimitBody::retry_after>("retry_after"),
  };
};

template <>
struct json::Record<discord::rest::ErrorBody> {
  static constexpr std::string_view kName = "APIErrorMessage", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::rest::ErrorBody::code>("code"),
      json::Field<&discord::rest::ErrorBody::message>("message"),
  };
};

namespace discord::rest {

std::string_view UserAgent() { return "DiscordBot (" REPLYBOT_HOMEPAGE ", v" REPLYBOT_VERSION ")"; }

// One call of SendRequest, from its start to its outcome.
struct RestClient::Call {
  http::Request req;
  std::string body_bytes;  // req.body points here: encoded once, sent on every attempt
  std::shared_ptr<Bucket> bucket;
  int threshold = kLogError;  // the log level when the call began
  int attempt = 0;            // 502 answers so far
  Done done;
  bool on_transport = false;  // between Send and OnDone; guarded by mu_
  // The attempt on the transport: whether its head came, and what applying
  // its rate-limit headers gave. Written by OnHead, read by OnDone, both on
  // the transport's thread.
  bool head_seen = false;
  base::Status header_error;
};

RestClient::RestClient(std::string auth_text, LogLevelSource log_level, RateLimitNotifier notify,
                       RestSettings settings, std::shared_ptr<http::Transport> transport,
                       const timeutil::Clock* clock)
    : auth_text_(std::move(auth_text)),
      log_level_(std::move(log_level)),
      notify_(std::move(notify)),
      settings_(std::move(settings)),
      api_base_(settings_.api_origin + "api/v" + settings_.api_version + "/"),
      transport_(transport ? std::move(transport) : std::shared_ptr<http::Transport>(http::NewHttpsTransport())),
      clock_(clock != nullptr ? *clock : timeutil::RealClock()),
      timers_(clock_) {}

RestClient::~RestClient() {
  // No timer task runs from here on; the calls they were to move on end
  // here, and those on the transport are waited for.
  timers_.Stop();
  std::vector<std::shared_ptr<Call>> waiting;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    for (auto& [raw, call] : calls_) {
      if (!call->on_transport) waiting.push_back(call);
    }
  }
  for (const std::shared_ptr<Call>& call : waiting) {
    Finish(call, RestResponse{{}, base::Error("the REST client was closed", base::ErrorCode::kStopping), std::nullopt});
  }
  std::unique_lock<std::mutex> lock(mu_);
  calls_ended_.wait(lock, [&] { return on_transport_ == 0; });
}

// The table has a bucket per request URL, so one per channel ever posted
// into: over months that grows without end unless buckets are dropped. A
// bucket that nobody holds or waits for and whose limits have run out (its
// reset has passed, and a fixed limit's window too) waits before no request
// and is made again as new on the next request to its URL, so dropping it
// changes no wait. Pruning runs on an insert once the table has doubled
// since the last pruning (64 at least), which keeps its cost constant per
// request and the table within twice the buckets still limited or in use.
namespace {
constexpr size_t kMinPruneAt = 64;
}  // namespace

std::shared_ptr<RestClient::Bucket> RestClient::BucketForLocked(std::string_view key) {
  auto it = buckets_.find(std::string(key));
  if (it != buckets_.end()) return it->second;
  if (buckets_.size() >= prune_at_) {
    PruneLocked();
    prune_at_ = std::max(kMinPruneAt, 2 * buckets_.size());
  }
  auto bucket = std::make_shared<Bucket>();
  bucket->state.fixed = FixedLimitFor(key, settings_.fixed_limits);
  buckets_.emplace(std::string(key), bucket);
  return bucket;
}

void RestClient::PruneLocked() {
  const Instant now = clock_.Now();
  std::erase_if(buckets_, [now](auto& entry) {
    const Bucket& b = *entry.second;
    // Only this table holds it: no call has it, none waits for it.
    if (entry.second.use_count() != 1 || b.held || !b.line.empty()) return false;
    const BucketState& s = b.state;
    return s.reset <= now && (s.fixed == nullptr || now - s.window_start >= s.fixed->window);
  });
}

bool RestClient::Healthy() const { return transport_->StalledFor() < kStallLimit; }

size_t RestClient::BucketsKept() {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

size_t RestClient::InFlight() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

void RestClient::SendRequestAsync(std::string_view method, std::string_view url, const BodyWriter* body,
                                  Done done) {
  auto call = std::make_shared<Call>();
  call->threshold = log_level_ ? log_level_() : kLogError;
  call->done = std::move(done);
  http::Request& req = call->req;
  req.method = std::string(method);
  req.url = std::string(url);
  if (!auth_text_.empty()) req.headers.push_back({"Authorization", auth_text_});
  if (body != nullptr && *body) {
    json::Writer w;
    (*body)(w);
    call->body_bytes = w.Take();
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = call->body_bytes;
  }
  req.headers.push_back({"User-Agent", settings_.user_agent});
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_) {
      call->bucket = BucketForLocked(url);
      calls_.emplace(call.get(), call);
    }
  }
  if (call->bucket == nullptr) {
    call->done(RestResponse{{}, base::Error("the REST client was closed", base::ErrorCode::kStopping), std::nullopt});
    return;
  }
  Begin(call);
}

// Take the bucket, or a place in its line.
void RestClient::Begin(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Bucket& bucket = *call->bucket;
    if (bucket.held) {
      bucket.line.push_back(call);
      return;
    }
    bucket.held = true;
  }
  Proceed(call);
}

// The call holds its bucket: wait out the bucket's (or the global) wait.
void RestClient::Proceed(const std::shared_ptr<Call>& call) {
  Nanos wait;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wait = WaitBefore(call->bucket->state, clock_.Now(), global_reset_ns_.load());
  }
  if (wait > Nanos(0)) {
    Later(call, wait, [this, call] { Send(call); });
  } else {
    Send(call);
  }
}

void RestClient::Later(const std::shared_ptr<Call>& call, Nanos delay, std::function<void()> task) {
  if (timers_.After(delay, std::move(task))) return;
  // No timer thread: it could not be started, or the client is closing.
  Release(call);
  Finish(call, RestResponse{{}, base::Error("the REST client has no timer thread", base::ErrorCode::kStopping),
                            std::nullopt});
}

void RestClient::Send(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    call->bucket->state.remaining -= 1;
    call->on_transport = true;
    ++on_transport_;
  }
  call->head_seen = false;
  call->header_error = base::OkStatus();
  try {
    transport_->Start(
        call->req, [this, call](const http::ResponseHead& head) { return OnHead(call, head); },
        [this, call](base::Result<http::Response> answer) { OnDone(call, std::move(answer)); });
  } catch (const std::exception& e) {
    // Out of memory, say: a request not sent, and the bucket not left held.
    OnDone(call, base::Error(std::string("the request could not be started: ") + e.what()));
  }
}

// The answer's rate-limit headers, then the bucket goes to the next in line.
bool RestClient::OnHead(const std::shared_ptr<Call>& call, const http::ResponseHead& head) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    BucketState& state = call->bucket->state;
    const Instant now = clock_.Now();
    if (state.fixed != nullptr) {
      ApplyFixedLimit(state, now);
    } else {
      const RateLimitHeaders h{
          .remaining = head.headers.Get("X-RateLimit-Remaining"),
          .reset = head.headers.Get("X-RateLimit-Reset"),
          .global = head.headers.Get("X-RateLimit-Global"),
          .reset_after = head.headers.Get("X-RateLimit-Reset-After"),
          .date = head.headers.Get("Date"),
      };
      call->header_error = UpdateFromHeaders(state, h, now, global_reset_ns_);
    }
  }
  call->head_seen = true;
  Release(call);
  return call->header_error.ok();
}

void RestClient::Release(const std::shared_ptr<Call>& call) {
  std::shared_ptr<Call> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Bucket& bucket = *call->bucket;
    if (!bucket.held) return;
    if (bucket.line.empty() || closing_) {
      bucket.held = false;
      return;
    }
    // The bucket passes straight to the next in line.
    next = std::move(bucket.line.front());
    bucket.line.pop_front();
  }
  // On the timer thread: this may be the transport's, inside its callback.
  Later(next, Nanos(0), [this, next] { Proceed(next); });
}

void RestClient::OnDone(const std::shared_ptr<Call>& call, base::Result<http::Response> answer) {
  bool closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call->on_transport = false;
    closing = closing_;
  }
  // Off the transport: the destructor may be waiting for the count.
  auto off_transport = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    if (--on_transport_ == 0 && closing_) calls_ended_.notify_all();
  };
  auto finish = [&](RestResponse r) {
    Finish(call, std::move(r));
    off_transport();
  };
  // Sent again (429, 502): the call stays in flight.
  auto again = [&](Nanos delay) {
    if (delay > Nanos(0)) {
      Later(call, delay, [this, call] { Begin(call); });
    } else {
      Begin(call);
    }
    off_transport();
  };

  if (!call->head_seen) {
    // Not built or not sent: only a fixed limit counts the attempt.
    {
      std::lock_guard<std::mutex> lock(mu_);
      ApplyFixedLimit(call->bucket->state, clock_.Now());
    }
    Release(call);
    if (answer.ok()) return finish(RestResponse{{}, base::Error("no answer"), std::nullopt});
    return finish(RestResponse{{}, answer.error(), std::nullopt});
  }
  if (!call->header_error.ok()) return finish(RestResponse{{}, std::move(call->header_error), std::nullopt});
  if (!answer.ok()) return finish(RestResponse{{}, answer.error(), std::nullopt});

  http::Response& resp = *answer;
  const http::Request& req = call->req;
  const int status = resp.head.status;
  if (status == 200 || status == 201 || status == 204) {
    return finish(RestResponse{std::move(resp.body), base::OkStatus(), std::nullopt});
  }
  if (status == 429) {
    RateLimitBody parsed;
    if (base::Status err = json::Unmarshal(resp.body, parsed); !err.ok()) {
      ClientLog(call->threshold, kLogError, "rate limit unmarshal error, %s", err.error());
      return finish(RestResponse{std::move(resp.body), std::move(err), std::nullopt});
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(SecondsToSpan(parsed.retry_after));
    if (!settings_.retry_on_rate_limit || closing) {
      return finish(RestResponse{std::move(resp.body),
                                 base::Error("Rate limit exceeded on " + req.url + ", retry after " +
                                             timeutil::FormatDuration(wait)),
                                 std::nullopt});
    }
    ClientLog(call->threshold, kLogInformational, "Rate Limiting %s, retry in %v", req.url, wait);
    if (notify_) notify_(RateLimit{req.url, TooManyRequests{parsed.bucket, parsed.message, wait}});
    return again(wait);  // same attempt number: 429s never count
  }
  if (status == 502) {
    if (call->attempt < settings_.max_rest_retries && !closing) {
      ClientLog(call->threshold, kLogInformational, "%s Failed (%s), Retrying...", req.url, resp.head.status_text);
      ++call->attempt;
      return again(Nanos(0));
    }
    std::string text = "Exceeded Max retries HTTP " + resp.head.status_text + ", " + resp.body;
    return finish(RestResponse{std::move(resp.body), base::Error(std::move(text)), std::nullopt});
  }

  StatusError se;
  se.status_code = status;
  se.status_text = resp.head.status_text;
  se.headers = std::move(resp.head.headers);
  se.body = resp.body;
  ErrorBody eb;
  if (json::Validate(resp.body).ok()) {
    // Members that decode are kept even when another does not.
    (void)json::DecodeValid(resp.body, eb);
    se.code = eb.code;
    se.message = eb.message;
  }
  base::Error err(se.Text());
  return finish(RestResponse{std::move(resp.body), std::move(err), std::move(se)});
}

void RestClient::Finish(const std::shared_ptr<Call>& call, RestResponse response) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(call.get());
  }
  Done done = std::move(call->done);
  if (done) done(std::move(response));
}

RestResponse RestClient::SendRequest(std::string_view method, std::string_view url, const BodyWriter* body) {
  return base::Await<RestResponse>([&](auto done) { SendRequestAsync(method, url, body, std::move(done)); });
}

std::string RestClient::MessageBody(std::string_view content) {
  json::Writer w;
  w.BeginObject();
  if (!content.empty()) w.Key("content").String(content);
  w.Key("embeds").Null();
  w.Key("tts").Bool(false);
  w.Key("components").Null();
  w.Key("sticker_ids").Null();
  w.EndObject();
  return w.Take();
}

void RestClient::PostMessageAsync(std::string_view channel_id, std::string_view content, MessageDone done) {
  const std::string url = api_base_ + "channels/" + std::string(channel_id) + "/messages";
  const BodyWriter body = [content](json::Writer& w) { w.Raw(MessageBody(content)); };
  SendRequestAsync("POST", url, &body, [done = std::move(done)](RestResponse resp) {
    if (!resp.ok()) return done(resp.error.error());
    MessageEvent message;
    if (base::Status err = UnmarshalMessage(resp.body, message); !err.ok()) {
      return done(base::Error("json unmarshal: " + err.text()));
    }
    done(std::move(message));
  });
}

base::Result<MessageEvent> RestClient::PostMessage(std::string_view channel_id, std::string_view content) {
  const std::string url = api_base_ + "channels/" + std::string(channel_id) + "/messages";
  const BodyWriter body = [content](json::Writer& w) { w.Raw(MessageBody(content)); };
  RestResponse resp = SendRequest("POST", url, &body);
  if (!resp.ok()) return resp.error.error();
  MessageEvent message;
  if (base::Status err = UnmarshalMessage(resp.body, message); !err.ok()) {
    return base::Error("json unmarshal: " + err.text());
  }
  return message;
}

}  // namespace discord::rest
