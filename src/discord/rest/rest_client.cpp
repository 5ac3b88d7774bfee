#include "discord/rest/rest_client.h"

#include <algorithm>
#include <utility>

#include "base/version.h"
#include "discord/client_log.h"
#include "json/decode.h"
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

RestClient::RestClient(std::string auth_text, LogLevelSource log_level, RateLimitNotifier notify,
                       RestSettings settings, std::shared_ptr<HttpTransport> transport,
                       const timeutil::Clock* clock)
    : auth_text_(std::move(auth_text)),
      log_level_(std::move(log_level)),
      notify_(std::move(notify)),
      settings_(std::move(settings)),
      api_base_(settings_.api_origin + "api/v" + settings_.api_version + "/"),
      transport_(transport ? std::move(transport) : std::shared_ptr<HttpTransport>(NewCurlTransport())),
      clock_(clock != nullptr ? *clock : timeutil::RealClock()) {}

// The table has a bucket per request URL, so one per channel ever posted
// into: over months that grows without end unless buckets are dropped. A
// bucket that nobody holds and whose limits have run out (its reset has
// passed, and a fixed limit's window too) waits before no request and is
// made again as new on the next request to its URL, so dropping it changes
// no wait. Pruning runs on an insert once the table has doubled since the
// last pruning (64 at least), which keeps its cost constant per request and
// the table within twice the buckets still limited or in use.
namespace {
constexpr size_t kMinPruneAt = 64;
}  // namespace

std::shared_ptr<RestClient::Bucket> RestClient::BucketFor(std::string_view key) {
  std::lock_guard<std::mutex> lock(buckets_mu_);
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
    Bucket& b = *entry.second;
    // Only this table holds it (new holders come through buckets_mu_, held
    // here), and the lock orders the last holder's writes before the read.
    if (entry.second.use_count() != 1 || !b.mu.try_lock()) return false;
    const BucketState& s = b.state;
    const bool spent = s.reset <= now && (s.fixed == nullptr || now - s.window_start >= s.fixed->window);
    b.mu.unlock();
    return spent;
  });
}

size_t RestClient::BucketsKept() {
  std::lock_guard<std::mutex> lock(buckets_mu_);
  return buckets_.size();
}

RestResponse RestClient::SendRequest(std::string_view method, std::string_view url, const BodyWriter* body) {
  const int threshold = log_level_ ? log_level_() : kLogError;

  HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  if (!auth_text_.empty()) req.headers.push_back({"Authorization", auth_text_});
  std::string body_bytes;
  if (body != nullptr && *body) {
    json::Writer w;
    (*body)(w);
    body_bytes = w.Take();
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body_bytes;
  }
  req.headers.push_back({"User-Agent", settings_.user_agent});

  const std::shared_ptr<Bucket> held_bucket = BucketFor(url);
  Bucket& bucket = *held_bucket;
  int attempt = 0;
  for (;;) {
    std::unique_lock<std::mutex> held(bucket.mu);
    clock_.Sleep(WaitBefore(bucket.state, clock_.Now(), global_reset_ns_.load()));
    bucket.state.remaining -= 1;

    bool head_seen = false;
    base::Status header_error;
    const HeadHandler on_head = [&](const ResponseHead& head) {
      head_seen = true;
      const Instant now = clock_.Now();
      if (bucket.state.fixed != nullptr) {
        ApplyFixedLimit(bucket.state, now);
      } else {
        const RateLimitHeaders h{
            .remaining = head.headers.Get("X-RateLimit-Remaining"),
            .reset = head.headers.Get("X-RateLimit-Reset"),
            .global = head.headers.Get("X-RateLimit-Global"),
            .reset_after = head.headers.Get("X-RateLimit-Reset-After"),
            .date = head.headers.Get("Date"),
        };
        header_error = UpdateFromHeaders(bucket.state, h, now, global_reset_ns_);
      }
      held.unlock();
      return header_error.ok();
    };
    base::Result<HttpResponse> answer = transport_->Do(req, on_head);

    if (!head_seen) {
      // Not built or not sent: only a fixed limit counts the attempt.
      ApplyFixedLimit(bucket.state, clock_.Now());
      held.unlock();
      if (answer.ok()) return RestResponse{{}, base::Error("no answer"), std::nullopt};
      return RestResponse{{}, answer.error(), std::nullopt};
    }
    if (!header_error.ok()) return RestResponse{{}, std::move(header_error), std::nullopt};
    if (!answer.ok()) return RestResponse{{}, answer.error(), std::nullopt};

    HttpResponse& resp = *answer;
    const int status = resp.head.status;
    if (status == 200 || status == 201 || status == 204) {
      return RestResponse{std::move(resp.body), base::OkStatus(), std::nullopt};
    }
    if (status == 429) {
      RateLimitBody parsed;
      if (base::Status err = json::Unmarshal(resp.body, parsed); !err.ok()) {
        ClientLog(threshold, kLogError, "rate limit unmarshal error, %s", err.error());
        return RestResponse{std::move(resp.body), std::move(err), std::nullopt};
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(SecondsToSpan(parsed.retry_after));
      if (!settings_.retry_on_rate_limit) {
        return RestResponse{std::move(resp.body),
                            base::Error("Rate limit exceeded on " + req.url + ", retry after " +
                                        timeutil::FormatDuration(wait)),
                            std::nullopt};
      }
      ClientLog(threshold, kLogInformational, "Rate Limiting %s, retry in %v", req.url, wait);
      if (notify_) {
        notify_(RateLimit{req.url, TooManyRequests{parsed.bucket, parsed.message, wait}});
      }
      clock_.Sleep(wait);
      continue;  // same attempt number: 429s never count
    }
    if (status == 502) {
      if (attempt < settings_.max_rest_retries) {
        ClientLog(threshold, kLogInformational, "%s Failed (%s), Retrying...", req.url, resp.head.status_text);
        ++attempt;
        continue;
      }
      std::string text = "Exceeded Max retries HTTP " + resp.head.status_text + ", " + resp.body;
      return RestResponse{std::move(resp.body), base::Error(std::move(text)), std::nullopt};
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
    return RestResponse{std::move(resp.body), std::move(err), std::move(se)};
  }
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
