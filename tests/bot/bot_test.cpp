#include "bot/bot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "discord/rest/rest_client.h"

namespace bot {
namespace {

using namespace std::chrono_literals;

// Answers every request with 200 and records its body, except that the
// first one waits until released and then throws, as a post can when the
// system is out of memory.
class ThrowingFirstTransport : public http::Transport {
 public:
  void Start(const http::Request& req, http::HeadHandler on_head, Done done) override {
    {
      std::unique_lock lock(mu_);
      if (calls_++ == 0) {
        entered_ = true;
        cv_.notify_all();
        if (!cv_.wait_for(lock, 30s, [&] { return released_; })) ADD_FAILURE() << "never released";
        throw std::runtime_error("out of something");
      }
      posted_.push_back(std::string(req.body.value_or("")));
    }
    http::Response resp;
    resp.head.status = 200;
    resp.head.status_text = "200 OK";
    on_head(resp.head);
    resp.body = "{}";
    done(std::move(resp));
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;               // guarded by mu_
  bool entered_ = false;        // guarded by mu_
  bool released_ = false;       // guarded by mu_
  std::vector<std::string> posted_;  // guarded by mu_; bodies of the posts that went out
};

discord::MessageEvent Message(std::string content) {
  discord::MessageEvent m;
  m.channel_id = "42";
  m.content = std::move(content);
  m.author = discord::User{};
  m.author->id = "555555555555555555";  // someone other than the bot
  return m;
}

std::string Body(std::string_view reply) { return discord::rest::RestClient::MessageBody(reply); }

// A post that throws while two more replies wait behind it in its channel:
// they still go out, in order, and the channel answers later messages.
TEST(MessageHandler, APostThatThrowsNeitherJamsNorLosesItsChannel) {
  auto client = discord::NewDiscordClient("Bot x");
  auto transport = std::make_shared<ThrowingFirstTransport>();
  client->SetRestClient(std::make_unique<discord::rest::RestClient>(
      "Bot x", [] { return 0; }, nullptr, discord::rest::RestSettings{}, transport));

  auto poster = std::async(std::launch::async, [&] { messageHandler(*client, Message("hey")); });
  ASSERT_TRUE(transport->WaitEntered());
  messageHandler(*client, Message("hru"));            // queued behind the poster
  messageHandler(*client, Message("kya kr rhe ho"));  // likewise
  transport->Release();
  ASSERT_EQ(poster.wait_for(30s), std::future_status::ready);
  poster.get();

  messageHandler(*client, Message("hey"));  // the channel is idle again
  EXPECT_EQ(transport->Posted(), (std::vector<std::string>{Body("good u"), Body("so rha hu"), Body("hello")}));
}

// Holds every request until the test answers it, from a thread of its own.
class HeldTransport : public http::Transport {
 public:
  void Start(const http::Request& req, http::HeadHandler on_head, Done done) override {
    std::lock_guard lock(mu_);
    held_.push_back({std::string(req.body.value_or("")), std::move(on_head), std::move(done)});
    cv_.notify_all();
  }
  // Answers the requests one by one as they come, until count have been.
  std::vector<std::string> AnswerUntil(size_t count) {
    std::vector<std::string> bodies;
    while (bodies.size() < count) {
      Request h;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 30s, [&] { return !held_.empty(); })) break;
        h = std::move(held_.front());
        held_.erase(held_.begin());
      }
      bodies.push_back(h.body);
      http::Response resp;
      resp.head.status = 200;
      resp.head.status_text = "200 OK";
      h.on_head(resp.head);
      resp.body = "{}";
      h.done(std::move(resp));
    }
    return bodies;
  }
  size_t HeldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  struct Request {
    std::string body;
    http::HeadHandler on_head;
    Done done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> held_;  // guarded by mu_
};

// Replies into one channel go out one at a time, in the order of their
// messages, while the handler calls return at once.
TEST(MessageHandler, RepliesIntoAChannelGoOutInOrderWithoutTheHandlerWaiting) {
  auto client = discord::NewDiscordClient("Bot x");
  auto transport = std::make_shared<HeldTransport>();
  client->SetRestClient(std::make_unique<discord::rest::RestClient>(
      "Bot x", [] { return 0; }, nullptr, discord::rest::RestSettings{}, transport));
  const char* const kMessages[] = {"hey", "hru", "kya kr rhe ho"};
  const char* const kReplies[] = {"hello", "good u", "so rha hu"};
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    messageHandler(*client, Message(kMessages[i % 3]));  // returns with its post held
    expected.push_back(Body(kReplies[i % 3]));
  }
  EXPECT_EQ(transport->HeldCount(), 1u) << "one post at a time into a channel";
  EXPECT_EQ(transport->AnswerUntil(expected.size()), expected);
}

// The test hook that shortens the opening limits takes a plain count of
// milliseconds that shortens them, and nothing else.
TEST(OpenTimeoutTestHook, TakesOnlyAWholeNumberOfMillisecondsUpTo45000) {
  struct Row {
    const char* value;  // null: the variable is not set
    std::optional<std::chrono::milliseconds> want;
  } rows[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"5000", 5000ms},
      {"1", 1ms},
      {"45000", 45000ms},
      {"0045000", 45000ms},
      {"45001", std::nullopt},  // would lengthen them
      {"99999999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"-5000", std::nullopt},
      {"+5000", std::nullopt},
      {" 5000", std::nullopt},
      {"5000 ", std::nullopt},
      {"5s", std::nullopt},
      {"5.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(OpenTimeoutFromTestHook(r.value), r.want) << (r.value ? r.value : "(not set)");
  }
}

}  // namespace
}  // namespace bot
