// RestClient: Discord's REST interface as the client uses it. It holds the
// REST settings and the rate-limit state (a bucket per request URL and one
// global reset instant) and offers SendRequest, the general request with
// Discord's rate limits and retries, and PostMessage on top of it.
//
// One attempt of SendRequest:
//   1. find or make the URL's bucket;
//   2. hold the bucket (or wait in its line), wait out its wait (its own
//      reset when nothing remains, else the global reset), lower its
//      remaining by one;
//   3. send the request (the body's bytes encoded once per call);
//   4. on a transport failure release the bucket and return the error (never
//      retried); otherwise apply the answer's rate-limit headers and release
//      the bucket as soon as the head has arrived, then read the body;
//   5. 200/201/204 succeed; 429 is waited out (without the bucket) and sent
//      again as often as it comes; 502 is sent again up to max_rest_retries
//      times; every other status is a StatusError.
// Requests with the same URL therefore go out one at a time; different URLs
// run in parallel, sharing only the global reset instant.
//
// Nothing waits on a thread: a call is a record that moves from the
// bucket's line to a timer (TimerQueue, on the client's clock) to the
// transport and back. SendRequestAsync and PostMessageAsync return at once
// and report through a callback; SendRequest and PostMessage wait for the
// same path to end.
//
// Threads: one guard (mu_) covers the bucket table and every bucket. The
// callbacks run on the transport's thread or the timer thread and must not
// block; the waiting calls must not be made from those threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "discord/message.h"
#include "discord/notifications.h"
#include "discord/rest/rate_limit.h"
#include "discord/rest/timer_queue.h"
#include "http/transport.h"
#include "json/encode.h"

namespace discord::rest {

// "DiscordBot (<home page>, v<version>)", from the project's settings.
std::string_view UserAgent();

struct RestSettings {
  std::string api_origin = "https://discord.com/";  // ends with "/"
  std::string api_version = "9";
  std::string user_agent = std::string(UserAgent());
  int max_rest_retries = 3;          // extra attempts after 502 answers
  bool retry_on_rate_limit = true;   // wait out 429 answers and send again
  std::span<const FixedLimit> fixed_limits = kDefaultFixedLimits;
};

// An answer whose status is not handled otherwise. Its text is
// "HTTP " + status_text + ", " + body.
struct StatusError {
  int status_code = 0;
  std::string status_text;  // "404 Not Found"
  http::Headers headers;
  std::string body;
  // Discord's "code" and "message" when the body is a JSON object with
  // them; 0 and "" otherwise.
  int64_t code = 0;
  std::string message;

  std::string Text() const { return "HTTP " + status_text + ", " + body; }
};

// The outcome of SendRequest: on success the whole body and no error; on
// failure the error, with the last answer's body when there was one, and
// the StatusError's details when the error is one.
struct RestResponse {
  std::string body;
  base::Status error;
  std::optional<StatusError> status;

  bool ok() const { return error.ok(); }
};

// Writes a request's JSON body; called once per SendRequest call.
using BodyWriter = std::function<void(json::Writer&)>;

class RestClient {
 public:
  // Receives the rate-limit notification (URL and the decoded 429 answer)
  // before each 429 wait, on one of the client's threads.
  using RateLimitNotifier = std::function<void(const RateLimit&)>;
  // Reads the owner's log level (the threshold of ClientLog) for each call.
  using LogLevelSource = std::function<int()>;
  using Done = std::function<void(RestResponse)>;
  using MessageDone = std::function<void(base::Result<MessageEvent>)>;

  // auth_text is the Authorization header ("Bot " + token; left out when
  // empty). transport and clock default to the program's HTTPS client
  // (http/https_transport.h) and the system clock; a clock given must
  // outlive the client.
  RestClient(std::string auth_text, LogLevelSource log_level, RateLimitNotifier notify,
             RestSettings settings = {}, std::shared_ptr<http::Transport> transport = nullptr,
             const timeutil::Clock* clock = nullptr);
  // Calls still waiting for a bucket or a timer end with "the REST client
  // was closed"; calls on the transport are waited for (each ends within
  // its request time-out).
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // API origin + "api/v" + version + "/": "https://discord.com/api/v9/".
  const std::string& ApiBase() const { return api_base_; }

  // Sends method to url with the JSON body written by body (none when
  // null), waiting out rate limits and retrying as described above, and
  // gives the outcome to done, once, on one of the client's threads (or on
  // this one before returning, when the client is closed). body is used
  // before this returns.
  void SendRequestAsync(std::string_view method, std::string_view url, const BodyWriter* body, Done done);
  // The same, waiting for the outcome.
  RestResponse SendRequest(std::string_view method, std::string_view url, const BodyWriter* body = nullptr);

  // Posts content into a channel: POST ApiBase() + "channels/<id>/messages"
  // with {"content":...,"embeds":null,"tts":false,"components":null,
  // "sticker_ids":null} ("content" left out when empty). Gives the created
  // message, or SendRequest's error, or "json unmarshal: <decoder message>"
  // when the answer is not a message.
  void PostMessageAsync(std::string_view channel_id, std::string_view content, MessageDone done);
  // The same, waiting for the outcome.
  base::Result<MessageEvent> PostMessage(std::string_view channel_id, std::string_view content);

  // The bytes PostMessage sends for content.
  static std::string MessageBody(std::string_view content);

  // False once requests on the transport have been under way for
  // kStallLimit with none of them ending: the transport has stopped
  // working (each request ends within its 20 s when it works). Waits for
  // rate limits do not count. For a watchdog; any thread.
  bool Healthy() const;
  static constexpr std::chrono::minutes kStallLimit{2};

  // Buckets in the table now; for tests and benchmarks.
  size_t BucketsKept();
  // Calls begun and not yet ended.
  size_t InFlight();

 private:
  struct Call;
  struct Bucket {
    BucketState state;
    bool held = false;                         // by a call, from before its wait until its head
    std::deque<std::shared_ptr<Call>> line;    // calls waiting for the bucket, in order
  };

  void Begin(const std::shared_ptr<Call>& call);
  void Proceed(const std::shared_ptr<Call>& call);
  void Send(const std::shared_ptr<Call>& call);
  bool OnHead(const std::shared_ptr<Call>& call, const http::ResponseHead& head);
  void OnDone(const std::shared_ptr<Call>& call, base::Result<http::Response> answer);
  // Runs task after delay on the timer thread; the call is then waiting.
  void Later(const std::shared_ptr<Call>& call, Nanos delay, std::function<void()> task);
  // Releases the call's bucket; the next in its line goes on.
  void Release(const std::shared_ptr<Call>& call);
  void Finish(const std::shared_ptr<Call>& call, RestResponse response);

  // The key's bucket, made when missing. mu_ held.
  std::shared_ptr<Bucket> BucketForLocked(std::string_view key);
  // Drops the buckets that nobody holds or waits for and whose limits have
  // run out (see rest_client.cpp). mu_ held.
  void PruneLocked();

  const std::string auth_text_;
  const LogLevelSource log_level_;
  const RateLimitNotifier notify_;
  const RestSettings settings_;
  const std::string api_base_;
  const std::shared_ptr<http::Transport> transport_;
  const timeutil::Clock& clock_;

  std::mutex mu_;  // guards everything below but the timers and the global instant
  std::condition_variable calls_ended_;  // signalled when on_transport_ drops to 0 while closing
  std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets_;
  size_t prune_at_ = 0;  // table size at which the next insert prunes first
  // Calls begun and not ended: those waiting (for a bucket or a timer) and
  // those on the transport.
  std::unordered_map<Call*, std::shared_ptr<Call>> calls_;
  size_t on_transport_ = 0;
  bool closing_ = false;
  std::atomic<int64_t> global_reset_ns_{0};  // an Instant, in nanoseconds since the clock's epoch

  TimerQueue timers_;  // last: destroyed first, so no task runs on what is gone
};

}  // namespace discord::rest
