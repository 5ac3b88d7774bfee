// SendRequest and PostMessage against a scripted transport and a fake clock:
// every wait is checked to the nanosecond without sleeping.
#include "discord/rest/rest_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "rest_fakes.h"

namespace {

using namespace discord::rest;
using namespace std::chrono_literals;
using resttest::Answer;
using resttest::FakeClock;
using resttest::ScriptedTransport;

const Instant kStart = Instant(std::chrono::seconds(1704164645));  // 2024-01-02T03:04:05Z
constexpr const char* kChan1 = "https://discord.com/api/v9/channels/1/messages";
constexpr const char* kChan2 = "https://discord.com/api/v9/channels/2/messages";

class RestClientTest : public testing::Test {
 protected:
  RestClient& Client(std::string auth = "Bot t0ken", RestSettings settings = {}) {
    client_ = std::make_unique<RestClient>(
        std::move(auth), [this] { return log_level_.load(); },
        [this](const discord::RateLimit& n) {
          std::lock_guard<std::mutex> l(mu_);
          notes_.push_back(n);
        },
        std::move(settings), transport_, &clock_);
    return *client_;
  }
  // The waits on the clock, in order: every one that was not zero (a
  // bucket's, the global one, a 429's). A call that need not wait never
  // touches the clock.
  std::vector<Nanos> Sleeps() { return clock_.sleeps(); }

  FakeClock clock_{kStart};
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>(clock_);
  std::unique_ptr<RestClient> client_;
  std::atomic<int> log_level_{0};
  std::mutex mu_;
  std::vector<discord::RateLimit> notes_;
};

TEST_F(RestClientTest, Settings) {
  RestClient& c = Client();
  EXPECT_EQ(c.ApiBase(), "https://discord.com/api/v9/");
  EXPECT_EQ(UserAgent(), "DiscordBot (https://github.com/replybot/replybot, v0.1.0)");
}

TEST_F(RestClientTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
    int64_t code;
    std::string message;
  } cases[] = {
      {200, R"({"a":1})", "", 0, ""},
      {201, "created", "", 0, ""},
      {204, "", "", 0, ""},
      {202, "queued", "HTTP 202 Accepted, queued", 0, ""},  // 2xx beyond the three is not success
      {401, R"({"message": "401: Unauthorized", "code": 0})", R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})", 0,
       "401: Unauthorized"},
      {404, R"({"message":"Unknown Channel","code":10003})", R"(HTTP 404 Not Found, {"message":"Unknown Channel","code":10003})", 10003,
       "Unknown Channel"},
      {403, R"({"code":"x","message":"kept"})", R"(HTTP 403 Forbidden, {"code":"x","message":"kept"})", 0, "kept"},
      {500, "<html>oops</html>", "HTTP 500 Internal Server Error, <html>oops</html>", 0, ""},
      {503, "[1,2]", "HTTP 503 Service Unavailable, [1,2]", 0, ""},
      {301, "", "HTTP 301 Moved Permanently, ", 0, ""},  // redirects are not followed
  };
  RestClient& c = Client();
  for (const Case& k : cases) {
    transport_->Push({k.status, {}, k.body, ""});
    RestResponse r = c.SendRequest("GET", kChan1);
    EXPECT_EQ(r.body, k.body) << k.status;
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << k.status << ": " << r.error.text();
      EXPECT_FALSE(r.status.has_value());
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.status;
    EXPECT_EQ(r.error.text(), k.error);
    ASSERT_TRUE(r.status.has_value()) << k.status;
    EXPECT_EQ(r.status->status_code, k.status);
    EXPECT_EQ(r.status->Text(), k.error);
    EXPECT_EQ(r.status->body, k.body);
    EXPECT_EQ(r.status->code, k.code) << k.status;
    EXPECT_EQ(r.status->message, k.message) << k.status;
  }
  EXPECT_EQ(transport_->seen().size(), std::size(cases));  // one attempt each
}

TEST_F(RestClientTest, RequestHeadersAndBodyEncodedOnce) {
  RestClient& c = Client();
  int writes = 0;
  const BodyWriter body = [&](json::Writer& w) {
    ++writes;
    w.BeginObject().Key("n").Int(writes).EndObject();
  };
  for (int i = 0; i < 3; ++i) transport_->Push({502, {}, "bad", ""});
  transport_->Push({200, {}, "{}", ""});
  RestResponse r = c.SendRequest("PATCH", kChan1, &body);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(writes, 1);
  auto seen = transport_->seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "PATCH");
    EXPECT_EQ(s.url, kChan1);
    EXPECT_EQ(s.body, R"({"n":1})");  // the same bytes on every attempt
    ASSERT_EQ(s.headers.size(), 3u);
    EXPECT_EQ(s.headers[0].name, "Authorization");
    EXPECT_EQ(s.headers[0].value, "Bot t0ken");
    EXPECT_EQ(s.headers[1].name, "Content-Type");
    EXPECT_EQ(s.headers[1].value, "application/json");
    EXPECT_EQ(s.headers[2].name, "User-Agent");
    EXPECT_EQ(s.headers[2].value, UserAgent());
  }
  // 502s are sent again at once: no wait beyond the (empty) bucket waits.
  for (Nanos s : Sleeps()) EXPECT_EQ(s, 0ns);

  // Without a body there is no Content-Type; without AuthText no Authorization.
  RestClient& anon = Client("");
  transport_->Push({200, {}, "", ""});
  ASSERT_TRUE(anon.SendRequest("GET", kChan1).ok());
  auto last = transport_->seen().back();
  EXPECT_FALSE(last.has_body);
  ASSERT_EQ(last.headers.size(), 1u);
  EXPECT_EQ(last.headers[0].name, "User-Agent");
}

TEST_F(RestClientTest, FourBadGatewaysEndTheCall) {
  RestClient& c = Client();
  for (int i = 0; i < 5; ++i) transport_->Push({502, {}, "upstream down", ""});
  RestResponse r = c.SendRequest("POST", kChan1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Exceeded Max retries HTTP 502 Bad Gateway, upstream down");
  EXPECT_EQ(r.body, "upstream down");
  EXPECT_EQ(transport_->seen().size(), 4u);

  // Fewer than four: the next answer is the result.
  transport_ = std::make_shared<ScriptedTransport>(clock_);
  RestClient& c2 = Client();
  transport_->Push({502, {}, "", ""});
  transport_->Push({502, {}, "", ""});
  transport_->Push({201, {}, "made", ""});
  RestResponse ok = c2.SendRequest("POST", kChan1);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.body, "made");
  EXPECT_EQ(transport_->seen().size(), 3u);
}

TEST_F(RestClientTest, TooManyRequestsIsWaitedOutAndNeverCounted) {
  RestClient& c = Client();
  const std::string limited = R"({"message":"You are being rate limited.","retry_after":1.5,"global":false,"bucket":"abc"})";
  // 429s between 502s: still four 502s allowed.
  transport_->Push({429, {}, limited, ""});
  transport_->Push({502, {}, "x", ""});
  transport_->Push({429, {}, R"({"retry_after":0.3456})", ""});
  transport_->Push({502, {}, "x", ""});
  transport_->Push({502, {}, "x", ""});
  transport_->Push({429, {}, limited, ""});
  transport_->Push({200, {}, "done", ""});
  testing::internal::CaptureStderr();
  RestResponse r = c.SendRequest("POST", kChan1);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(transport_->seen().size(), 7u);
  EXPECT_EQ(log, "");  // informational lines do not show at the default level

  std::vector<Nanos> waits;
  for (Nanos s : Sleeps()) {
    if (s != 0ns) waits.push_back(s);
  }
  EXPECT_EQ(waits, (std::vector<Nanos>{1500ms, 345ms, 1500ms}));
  // The requests after each 429 went out once its wait was over.
  auto seen = transport_->seen();
  EXPECT_EQ(seen[1].at - seen[0].at, 1500ms);
  EXPECT_EQ(seen[3].at - seen[2].at, 345ms);

  std::lock_guard<std::mutex> l(mu_);
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_EQ(notes_[0].url, kChan1);
  EXPECT_EQ(notes_[0].answer.bucket, "abc");
  EXPECT_EQ(notes_[0].answer.message, "You are being rate limited.");
  EXPECT_EQ(notes_[0].answer.retry_after, 1500ms);
  EXPECT_EQ(notes_[1].answer.retry_after, 345ms);
}

TEST_F(RestClientTest, TooManyRequestsLogLines) {
  RestClient& c = Client();
  log_level_ = 2;
  transport_->Push({429, {}, R"({"retry_after":1.5})", ""});
  transport_->Push({200, {}, "", ""});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.SendRequest("GET", kChan1).ok());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(std::string("Rate Limiting ") + kChan1 + ", retry in 1.5s"), std::string::npos) << log;

  // A body that is not JSON: the error line shows at the default level and
  // the call fails with the decoder's message.
  log_level_ = 0;
  transport_->Push({429, {}, "slow down", ""});
  testing::internal::CaptureStderr();
  RestResponse r = c.SendRequest("GET", kChan1);
  log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "invalid character 's' looking for beginning of value");
  EXPECT_EQ(r.body, "slow down");
  EXPECT_NE(log.find("rate limit unmarshal error, invalid character 's' looking for beginning of value"),
            std::string::npos)
      << log;
}

TEST_F(RestClientTest, TooManyRequestsWithRetryOff) {
  RestSettings s;
  s.retry_on_rate_limit = false;
  RestClient& c = Client("Bot t", s);
  transport_->Push({429, {}, R"({"retry_after":0.35})", ""});
  RestResponse r = c.SendRequest("GET", kChan1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), std::string("Rate limit exceeded on ") + kChan1 + ", retry after 350ms");
  EXPECT_EQ(transport_->seen().size(), 1u);
}

TEST_F(RestClientTest, BucketWaitsFollowHeaders) {
  RestClient& c = Client();
  // Remaining 0 with Reset-After 2.5: the next post to that channel waits
  // 2.5 s from the answer; a post to another channel does not wait.
  transport_->Push({200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "2.5"}}, "", ""});
  transport_->Push({200, {}, "", ""});
  transport_->Push({200, {}, "", ""});
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  clock_.Advance(400ms);
  ASSERT_TRUE(c.SendRequest("POST", kChan2).ok());
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  EXPECT_EQ(Sleeps(), (std::vector<Nanos>{2100ms}));
  auto seen = transport_->seen();
  EXPECT_EQ(seen[2].at - seen[0].at, 2500ms);
}

TEST_F(RestClientTest, GlobalLimit) {
  RestClient& c = Client();
  // chan2 first spends its request and learns of its own reset in 1 s.
  transport_->Push({200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "1"}}, "", ""});
  ASSERT_TRUE(c.SendRequest("POST", kChan2).ok());
  // chan1's answer says global, 3 s: its own bucket keeps remaining 5 and no reset.
  transport_->Push({200, {{"X-RateLimit-Remaining", "5"}, {"X-RateLimit-Global", "true"}, {"X-RateLimit-Reset-After", "3"}},
                    "", ""});
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  transport_->Push({200, {}, "", ""});
  transport_->Push({200, {}, "", ""});
  transport_->Push({200, {}, "", ""});
  const std::string chan3 = "https://discord.com/api/v9/channels/3/messages";
  // chan2 waits for its own reset alone (1 s), though the global wait is longer.
  ASSERT_TRUE(c.SendRequest("POST", kChan2).ok());
  // A new bucket waits out the rest of the global instant (2 s left).
  ASSERT_TRUE(c.SendRequest("POST", chan3).ok());
  // Past the global instant nothing waits.
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  EXPECT_EQ(Sleeps(), (std::vector<Nanos>{1s, 2s}));
}

TEST_F(RestClientTest, ResetWithDateIgnoresTheLocalClock) {
  RestClient& c = Client();
  // The server's Date is a day behind the local clock; only Reset - Date counts.
  transport_->Push({200,
                    {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                     {"X-RateLimit-Reset", "1704067210.5"},
                     {"X-RateLimit-Remaining", "0"}},
                    "",
                    ""});
  transport_->Push({200, {}, "", ""});
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  EXPECT_EQ(Sleeps(), (std::vector<Nanos>{10750ms}));
}

TEST_F(RestClientTest, MalformedHeadersFailTheCall) {
  struct Case {
    std::vector<http::Header> headers;
    std::string error;
  } cases[] = {
      {{{"X-RateLimit-Remaining", "abc"}}, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{{"X-RateLimit-Remaining", "2147483648"}}, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {{{"X-RateLimit-Reset-After", "1,5"}}, R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
      {{{"X-RateLimit-Reset", "1704067210"}, {"Date", "yesterday"}},
       R"(parsing time "yesterday" as "Mon Jan _2 15:04:05 2006": cannot parse "yesterday" as "Mon")"},
  };
  RestClient& c = Client();
  for (const Case& k : cases) {
    transport_->Push({200, k.headers, R"({"id":"1"})", ""});
    RestResponse r = c.SendRequest("POST", kChan1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.text(), k.error);
    EXPECT_EQ(r.body, "");  // the body is dropped
  }
  // Even a status that would be retried is not looked at.
  transport_->Push({502, {{"X-RateLimit-Remaining", "x"}}, "", ""});
  EXPECT_FALSE(c.SendRequest("POST", kChan1).ok());
  EXPECT_EQ(transport_->seen().size(), std::size(cases) + 1);
}

TEST_F(RestClientTest, TransportFailureIsNotRetriedAndKeepsTheLoweredCount) {
  RestClient& c = Client();
  // One request left, the window ending in 5 s.
  transport_->Push({200, {{"X-RateLimit-Remaining", "1"}, {"X-RateLimit-Reset-After", "5"}}, "", ""});
  transport_->Push({0, {}, "", "Post \"x\": Timeout was reached"});
  transport_->Push({200, {}, "", ""});
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  clock_.Advance(1s);
  RestResponse failed = c.SendRequest("POST", kChan1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error.text(), "Post \"x\": Timeout was reached");
  EXPECT_EQ(transport_->seen().size(), 2u);
  // The failed attempt used the last request: the next waits for the reset.
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  EXPECT_EQ(Sleeps(), (std::vector<Nanos>{4s}));
}

TEST_F(RestClientTest, FixedLimitRow) {
  RestClient& c = Client();
  const std::string url = "https://discord.com/api/v9/channels/1/messages/2//reactions//";
  for (int i = 0; i < 3; ++i) {
    // Headers are ignored under a fixed limit.
    transport_->Push({204, {{"X-RateLimit-Remaining", "nonsense"}, {"X-RateLimit-Reset-After", "60"}}, "", ""});
  }
  transport_->Push({0, {}, "", "connection refused"});
  transport_->Push({204, {}, "", ""});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.SendRequest("PUT", url).ok()) << i;
  EXPECT_FALSE(c.SendRequest("PUT", url).ok());
  ASSERT_TRUE(c.SendRequest("PUT", url).ok());  // the failed attempt counted too
  EXPECT_EQ(Sleeps(), (std::vector<Nanos>{200ms, 200ms, 200ms, 200ms}));
}

TEST_F(RestClientTest, SameBucketOneAtATimeOthersInParallel) {
  RestClient& c = Client();
  std::atomic<int> before_head{0}, max_before_head{0};
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool both_met = false;
  transport_->before_head = [&] {
    int now = ++before_head;
    int prev = max_before_head.load();
    while (now > prev && !max_before_head.compare_exchange_weak(prev, now)) {
    }
    // Two requests in flight together are let go at once; a lone one waits
    // a little for company.
    std::unique_lock<std::mutex> l(m);
    ++arrived;
    cv.notify_all();
    cv.wait_for(l, 20ms, [&] { return arrived >= 2; });
    if (arrived >= 2) both_met = true;
    arrived = 0;
    --before_head;
  };
  constexpr int kPerThread = 10;
  for (int i = 0; i < 2 * kPerThread; ++i) transport_->Push({200, {}, "", ""});
  auto run = [&](const char* url) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(c.SendRequest("POST", url).ok());
  };
  {
    std::thread a(run, kChan1), b(run, kChan1);
    a.join();
    b.join();
  }
  EXPECT_EQ(max_before_head.load(), 1);  // never two with the same key before the head

  for (int i = 0; i < 2 * kPerThread; ++i) transport_->Push({200, {}, "", ""});
  {
    std::thread a(run, kChan1), b(run, kChan2);
    a.join();
    b.join();
  }
  EXPECT_EQ(max_before_head.load(), 2);  // different keys went out together
  EXPECT_TRUE(both_met);
}

TEST_F(RestClientTest, PostsIntoALimitedChannelWaitInLineAndOnTimersNotThreads) {
  RestClient& c = Client();
  // Every answer spends the channel's last request for one second.
  constexpr int kPosts = 40;
  for (int i = 0; i < kPosts; ++i) {
    transport_->Push({200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "1"}},
                      R"({"id":"9","channel_id":"1"})", ""});
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ended;  // guarded by m
  for (int i = 0; i < kPosts; ++i) {
    // Returns at once: the post waits in the bucket's line or on a timer.
    c.PostMessageAsync("1", "reply " + std::to_string(i), [&, i](const base::Result<discord::MessageEvent>& r) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      std::lock_guard<std::mutex> l(m);
      ended.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(m);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return ended.size() == kPosts; }));
  std::vector<int> in_order(kPosts);
  for (int i = 0; i < kPosts; ++i) in_order[i] = i;
  EXPECT_EQ(ended, in_order);
  // Each after the first waited out the second the one before it spent.
  EXPECT_EQ(Sleeps(), std::vector<Nanos>(kPosts - 1, 1s));
  const auto seen = transport_->seen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosts));
  for (int i = 1; i < kPosts; ++i) {
    EXPECT_EQ(seen[i].at - seen[i - 1].at, 1s) << i;
    EXPECT_EQ(seen[i].body, RestClient::MessageBody("reply " + std::to_string(i)));
  }
  EXPECT_EQ(c.InFlight(), 0u);
}

TEST_F(RestClientTest, ClosingEndsCallsStillWaitingForTheirTurn) {
  // On real time: the fake clock's waits pass at once.
  client_ = std::make_unique<RestClient>("Bot t0ken", nullptr, nullptr, RestSettings{}, transport_);
  RestClient& c = *client_;
  transport_->Push({200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "3600"}}, "", ""});
  ASSERT_TRUE(c.SendRequest("POST", kChan1).ok());
  std::promise<RestResponse> waiting;
  c.SendRequestAsync("POST", kChan1, nullptr, [&](RestResponse r) { waiting.set_value(std::move(r)); });
  client_.reset();  // the call waits an hour for its bucket: it ends now
  RestResponse r = waiting.get_future().get();
  EXPECT_EQ(r.error.text(), "the REST client was closed");
  EXPECT_EQ(transport_->seen().size(), 1u);
}

TEST_F(RestClientTest, BucketTableKeepsOnlyBucketsStillLimited) {
  RestClient& c = Client();
  auto channel = [](int i) { return "https://discord.com/api/v9/channels/" + std::to_string(i) + "/messages"; };
  // Channel 1 is spent for ten minutes; then two threads post into 5,000
  // other channels, one post each, each thread moving the clock 100 ms per
  // post; every answer is Discord's usual (4 left, reset in 5 s), so about
  // 100 buckets are still limited at any time.
  transport_->Push({200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "600"}}, "", ""});
  ASSERT_TRUE(c.SendRequest("POST", channel(1)).ok());
  for (int i = 0; i < 5000; ++i) {
    transport_->Push({200, {{"X-RateLimit-Remaining", "4"}, {"X-RateLimit-Reset-After", "5"}}, "", ""});
  }
  std::atomic<size_t> most{0};
  auto post_into = [&](int first) {
    for (int i = first; i < first + 2500; ++i) {
      clock_.Advance(100ms);
      EXPECT_TRUE(c.SendRequest("POST", channel(i)).ok());
      size_t kept = c.BucketsKept(), seen = most.load();
      while (kept > seen && !most.compare_exchange_weak(seen, kept)) {
      }
    }
  };
  {
    std::thread a(post_into, 2), b(post_into, 2502);
    a.join();
    b.join();
  }
  EXPECT_LE(most.load(), 256u);
  // The limited bucket was kept: its next post waits out the 100 s left.
  // A dropped one starts anew and waits for nothing.
  transport_->Push({200, {}, "", ""});
  transport_->Push({200, {}, "", ""});
  const size_t waits_before = Sleeps().size();
  ASSERT_TRUE(c.SendRequest("POST", channel(1)).ok());
  ASSERT_TRUE(c.SendRequest("POST", channel(2)).ok());
  const std::vector<Nanos> sleeps = Sleeps();
  ASSERT_EQ(sleeps.size(), waits_before + 1) << "only channel 1 waited";
  EXPECT_EQ(sleeps.back(), 100s);
}

TEST_F(RestClientTest, MessageBody) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"hello", R"({"content":"hello","embeds":null,"tts":false,"components":null,"sticker_ids":null})"},
      {"", R"({"embeds":null,"tts":false,"components":null,"sticker_ids":null})"},
      {"<a&b>", R"({"content":"\u003ca\u0026b\u003e","embeds":null,"tts":false,"components":null,"sticker_ids":null})"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"({"content":"\u2028\u2029","embeds":null,"tts":false,"components":null,"sticker_ids":null})"},
      {"caf\xC3\xA9 \"q\"\n", "{\"content\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"embeds\":null,\"tts\":false,\"components\":null,\"sticker_ids\":null}"},
  };
  for (const Case& k : cases) EXPECT_EQ(RestClient::MessageBody(k.content), k.want);
}

TEST_F(RestClientTest, PostMessage) {
  RestClient& c = Client();
  transport_->Push({200, {}, R"({"id":"900","channel_id":"123","content":"hi","tts":false})", ""});
  auto m = c.PostMessage("123", "hi");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->id, "900");
  EXPECT_EQ(m->channel_id, "123");
  EXPECT_EQ(m->content, "hi");
  auto seen = transport_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "https://discord.com/api/v9/channels/123/messages");
  EXPECT_EQ(seen[0].body, RestClient::MessageBody("hi"));

  struct Case {
    int status;
    std::string body, error;
  } failures[] = {
      {200, "", "json unmarshal: unexpected end of JSON input"},
      {200, "{", "json unmarshal: unexpected end of JSON input"},
      {201, "nope", "json unmarshal: invalid character 'o' in literal null (expecting 'u')"},
      {403, R"({"message":"Missing Access","code":50001})", R"(HTTP 403 Forbidden, {"message":"Missing Access","code":50001})"},
  };
  for (const Case& k : failures) {
    transport_->Push({k.status, {}, k.body, ""});
    auto r = c.PostMessage("123", "hi");
    ASSERT_FALSE(r.ok()) << k.body;
    EXPECT_EQ(r.error().text(), k.error);
  }
}

// The watchdog's question: the client is unhealthy once its transport has
// had requests under way for the stall limit with none ending.
TEST(RestClientHealth, FollowsTheTransportsStall) {
  struct Stalled final : http::Transport {
    std::atomic<int64_t> seconds{0};
    void Start(const http::Request&, http::HeadHandler, Done done) override { done(base::Error("unused")); }
    std::chrono::steady_clock::duration StalledFor() const override { return std::chrono::seconds(seconds.load()); }
  };
  auto transport = std::make_shared<Stalled>();
  FakeClock clock{kStart};
  RestClient c("Bot t0ken", nullptr, nullptr, {}, transport, &clock);
  EXPECT_TRUE(c.Healthy());
  transport->seconds = 119;
  EXPECT_TRUE(c.Healthy());
  transport->seconds = 120;
  EXPECT_FALSE(c.Healthy());
}

}  // namespace
