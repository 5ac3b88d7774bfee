#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discord/client.h"
#include "discord/dispatch.h"
#include "discord/events.h"
#include "discord/gateway/gateway.h"
#include "thread_test_util.h"

namespace discord {
namespace {

using namespace std::chrono_literals;
using testing_threads::CountingStarter;
using testing_threads::Gate;
using testing_threads::kPatience;
using testing_threads::Tally;

// Notes which handlers ran, in order, from any thread.
class CallLog {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

MessageEvent Message(std::string content) {
  MessageEvent m;
  m.content = std::move(content);
  return m;
}

// Ends the client's handler threads, so that a test ends only once every
// call handed to them has run. Stop returns when the last thread has
// retired, under the threads' own guard, which orders everything the calls
// did before what the test does next; a thread drops its call, and the
// reference to the client the call holds, before it retires. (Polling the
// client's use_count would not: it is read without that ordering, and the
// thread sanitizer saw a call's last write to a test's local meet the
// test's next use of the same stack.)
void WaitForHandlerThreads(std::shared_ptr<DiscordClient>& client) {
  if (!client) return;
  EXPECT_TRUE(client->Threads().Stop(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(client.use_count(), 1);
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { WaitForHandlerThreads(client_); }
  std::shared_ptr<DiscordClient> client_ = NewDiscordClient("Bot abc.def");
  CallLog log_;
};

TEST_F(ClientTest, StartsWithItsValuesAtCreation) {
  auto before = std::chrono::system_clock::now();
  auto c = NewDiscordClient("Bot token");
  EXPECT_EQ(c->AuthText, "Bot token");
  EXPECT_EQ(c->ClientLogLevel.load(), 0);
  EXPECT_FALSE(c->SyncDelivery.load());
  EXPECT_EQ(c->GatewaySessionID(), "");
  EXPECT_EQ(c->GatewayURL(), "");
  EXPECT_EQ(c->LastSequence(), 0);
  EXPECT_GE(c->LastAckTime(), before);
  EXPECT_LE(c->LastAckTime(), std::chrono::system_clock::now());
}

TEST_F(ClientTest, HandlersRunInRegistrationOrderCatchAllFirstDuplicatesTwice) {
  client_->SyncDelivery = true;
  auto named = [this](std::string tag) {
    return [this, tag](DiscordClient&, const MessageEvent& m) { log_.Add(tag + ":" + m.content); };
  };
  client_->OnMessageCreate(named("a"));
  client_->OnMessageCreate(named("b"));
  MessageCreateHandler a_again = named("a");
  client_->OnMessageCreate(a_again);
  client_->OnMessageCreate(a_again);
  client_->OnAnyEvent([this](DiscordClient&, const Event& e) { log_.Add("*:" + e.name()); });

  client_->DeliverEvent("MESSAGE_CREATE", Message("hi"));
  EXPECT_EQ(log_.Calls(),
            (std::vector<std::string>{"*:MESSAGE_CREATE", "a:hi", "b:hi", "a:hi", "a:hi"}));
}

TEST_F(ClientTest, RemovalTakesOutOnlyItsOwnRegistration) {
  client_->SyncDelivery = true;
  auto h = [this](DiscordClient&, const MessageEvent& m) { log_.Add(m.content); };
  RemoveHandler first = client_->OnMessageCreate(h);
  RemoveHandler second = client_->OnMessageCreate(h);
  client_->OnMessageCreate([this](DiscordClient&, const MessageEvent&) { log_.Add("other"); });

  first();
  first();  // a second call does nothing
  client_->DeliverEvent("MESSAGE_CREATE", Message("m"));
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"m", "other"}));

  second();
  client_->DeliverEvent("MESSAGE_CREATE", Message("n"));
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"m", "other", "other"}));

  // The removal may outlive the client.
  RemoveHandler late = client_->OnMessageCreate(h);
  client_.reset();
  late();
}

TEST_F(ClientTest, EventsReachOnlyHandlersOfTheirNameAndKind) {
  client_->SyncDelivery = true;
  client_->OnMessageCreate([this](DiscordClient&, const MessageEvent&) { log_.Add("message"); });
  client_->OnConnected([this](DiscordClient&, const Connected&) { log_.Add("connected"); });
  client_->OnDisconnected([this](DiscordClient&, const Disconnected&) { log_.Add("disconnected"); });
  client_->OnRateLimit([this](DiscordClient&, const RateLimit& r) { log_.Add("rate limit " + r.url); });
  client_->OnRawEnvelope([this](DiscordClient&, const GatewayEnvelope& e) { log_.Add("raw " + e.t); });
  client_->On<Channel>("CHANNEL_CREATE", [this](DiscordClient&, const Channel& c) { log_.Add("channel " + c.id); });

  client_->DeliverEvent(Connected{});
  client_->DeliverEvent(Disconnected{});
  client_->DeliverEvent(RateLimit{"https://x/y", {}});
  GatewayEnvelope env;
  env.t = "TYPING_START";
  client_->DeliverEvent(env);
  client_->DeliverEvent("GUILD_DELETE", UnavailableGuild{});  // nobody listens
  Channel ch;
  ch.id = "5";
  client_->DeliverEvent("CHANNEL_CREATE", ch);
  client_->DeliverEvent("CHANNEL_CREATE", Message("wrong kind"));  // a record of another kind
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"connected", "disconnected", "rate limit https://x/y",
                                                    "raw TYPING_START", "channel 5"}));
}

TEST_F(ClientTest, ReadyStoresTheSessionIdBeforeAnyHandlerRuns) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "threads");
    auto client = NewDiscordClient("Bot x");
    client->SyncDelivery = sync;
    CallLog seen;
    client->OnAnyEvent([&](DiscordClient& c, const Event&) { seen.Add("any " + c.GatewaySessionID()); });
    client->OnReady([&](DiscordClient& c, const ReadyEvent& r) {
      seen.Add("ready " + c.GatewaySessionID() + " " + r.user.username);
    });

    GatewayEnvelope env;
    env.t = "READY";
    env.s = 1;
    env.d.bytes = R"({"v":9,"session_id":"abc","user":{"id":"1","username":"bot"},"guilds":[]})";
    HandleDispatch(*client, client->ClientLogLevel, env);
    ASSERT_TRUE(seen.WaitFor(3));  // catch-all for READY and for the raw envelope, then READY
    std::vector<std::string> calls = seen.Calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"any abc", "any abc", "ready abc bot"}));
    EXPECT_EQ(client->GatewaySessionID(), "abc");
    WaitForHandlerThreads(client);
  }
}

TEST_F(ClientTest, EachHandlerCallRunsOnAThreadOfItsOwnAndTheDelivererGoesOn) {
  Gate release;
  std::mutex mu;
  std::vector<std::thread::id> handler_threads;
  client_->OnMessageCreate([&](DiscordClient&, const MessageEvent& m) {
    {
      std::lock_guard lock(mu);
      handler_threads.push_back(std::this_thread::get_id());
    }
    log_.Add("started " + m.content);
    release.Wait();  // held until both deliveries have returned
    log_.Add("done " + m.content);
  });

  // Both deliveries return while their handlers are still held.
  client_->DeliverEvent("MESSAGE_CREATE", Message("one"));
  client_->DeliverEvent("MESSAGE_CREATE", Message("two"));
  ASSERT_TRUE(log_.WaitFor(2));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(handler_threads.size(), 2u);
    EXPECT_NE(handler_threads[0], handler_threads[1]);
    EXPECT_NE(handler_threads[0], std::this_thread::get_id());
    EXPECT_NE(handler_threads[1], std::this_thread::get_id());
  }
  EXPECT_EQ(log_.Calls().size(), 2u);  // neither has finished
  release.Open();
  ASSERT_TRUE(log_.WaitFor(4));
  WaitForHandlerThreads(client_);  // before release goes out of scope
}

// The deliverer hands every call to a thread, in registration order, and
// runs none itself. The starter here only keeps what it is given; the test
// then runs each thread's work in turn (idle time zero: each ends after its
// call), so the order seen is the order of the handovers.
TEST_F(ClientTest, DeliveryHandsEachCallToAThreadInRegistrationOrder) {
  std::vector<std::function<void()>> handed;
  client_->SetThreadStarter([&](std::function<void()>& task) -> base::Status {
    handed.push_back(std::move(task));
    return base::OkStatus();
  });
  client_->Threads().SetIdleTime(0s);
  auto named = [this](std::string tag) {
    return [this, tag](DiscordClient&, const MessageEvent& m) { log_.Add(tag + ":" + m.content); };
  };
  client_->OnMessageCreate(named("a"));
  client_->OnMessageCreate(named("b"));
  client_->OnMessageCreate(named("a"));
  client_->OnAnyEvent([this](DiscordClient&, const Event& e) { log_.Add("*:" + e.name()); });

  client_->DeliverEvent("MESSAGE_CREATE", Message("hi"));
  EXPECT_TRUE(log_.Calls().empty());
  ASSERT_EQ(handed.size(), 4u);
  for (auto& thread_work : handed) thread_work();
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"*:MESSAGE_CREATE", "a:hi", "b:hi", "a:hi"}));
  EXPECT_EQ(client_->Threads().Count().threads, 0u);
}

// With no handler thread running, calls that cannot get a thread run on the
// delivering thread; one error line tells of it for the whole spell.
TEST_F(ClientTest, WhenNoThreadCanStartTheCallsRunOnTheDeliveringThreadWithOneErrorLine) {
  int attempts = 0;
  client_->SetThreadStarter([&](std::function<void()>&) -> base::Status {
    ++attempts;
    return base::Error("cannot start thread: Resource temporarily unavailable");
  });
  std::vector<std::thread::id> ran_on;
  client_->OnMessageCreate([&](DiscordClient&, const MessageEvent& m) {
    ran_on.push_back(std::this_thread::get_id());
    log_.Add(m.content);
  });

  testing::internal::CaptureStderr();
  for (const char* text : {"one", "two", "three"}) client_->DeliverEvent("MESSAGE_CREATE", Message(text));
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("[RB0] client.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("error starting a thread for a MESSAGE_CREATE handler, cannot start thread: "
                     "Resource temporarily unavailable; until one starts, calls wait for a running "
                     "handler thread, or run on this thread while none is running\n"),
            std::string::npos)
      << err;
}

TEST_F(ClientTest, AfterStopCallsRunOnTheDeliveringThread) {
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  client_->OnMessageCreate([&](DiscordClient&, const MessageEvent& m) {
    {
      std::lock_guard lock(mu);
      ran_on.push_back(std::this_thread::get_id());
    }
    log_.Add(m.content);
  });
  client_->DeliverEvent("MESSAGE_CREATE", Message("before"));
  ASSERT_TRUE(log_.WaitFor(1));

  EXPECT_TRUE(client_->Threads().Stop(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(client_.use_count(), 1);  // no handler thread holds the client any more

  testing::internal::CaptureStderr();
  client_->DeliverEvent("MESSAGE_CREATE", Message("after"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"before", "after"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(ran_on.size(), 2u);
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[1], std::this_thread::get_id());
  EXPECT_EQ(err, "");  // the line is informational: not shown at level 0
}

// The client's end may come on a handler thread: a call that holds the last
// reference ends the client as it returns, and its thread then retires at
// once instead of parking (here for an hour).
TEST_F(ClientTest, ACallMayHoldTheLastReferenceToTheClient) {
  CountingStarter counting;
  auto client = NewDiscordClient("Bot x");
  client->SetThreadStarter(counting.Starter());
  client->Threads().SetIdleTime(1h);
  Gate release;
  Tally running;
  client->OnMessageCreate([&](DiscordClient&, const MessageEvent&) {
    running.Add();
    release.Wait();
  });
  client->DeliverEvent("MESSAGE_CREATE", Message("x"));
  ASSERT_TRUE(running.WaitFor(1));

  std::weak_ptr<DiscordClient> weak = client;
  client.reset();
  EXPECT_FALSE(weak.expired());  // the call holds it
  release.Open();
  EXPECT_TRUE(counting.WaitForAllEnded());
  EXPECT_EQ(counting.Starts(), 1u);
  EXPECT_TRUE(weak.expired());
}

TEST_F(ClientTest, SyncDeliveryCallsOnTheDeliveringThread) {
  client_->SyncDelivery = true;
  bool started_thread = false;
  client_->SetThreadStarter([&](std::function<void()>&) -> base::Status {
    started_thread = true;
    return base::OkStatus();
  });
  std::thread::id ran_on;
  client_->OnMessageCreate([&](DiscordClient&, const MessageEvent&) { ran_on = std::this_thread::get_id(); });
  client_->DeliverEvent("MESSAGE_CREATE", Message("x"));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(started_thread);
}

// Delivery is chosen per registration: a kSync handler runs on the
// delivering thread, in order, beside a default one that goes to a thread.
TEST_F(ClientTest, ASyncHandlerRunsOnTheDeliveringThreadBesideAThreadedOne) {
  std::vector<std::function<void()>> started;
  client_->SetThreadStarter([&](std::function<void()>& task) -> base::Status {
    started.push_back(std::move(task));
    return base::OkStatus();
  });
  client_->Threads().SetIdleTime(0s);
  std::vector<std::string> sync_seen;
  std::thread::id sync_ran_on;
  client_->OnMessageCreate([this](DiscordClient&, const MessageEvent& m) { log_.Add("threaded " + m.content); });
  client_->OnMessageCreate(
      [&](DiscordClient&, const MessageEvent& m) {
        sync_ran_on = std::this_thread::get_id();
        sync_seen.push_back(m.content);
      },
      Delivery::kSync);
  client_->DeliverEvent("MESSAGE_CREATE", Message("1"));
  client_->DeliverEvent("MESSAGE_CREATE", Message("2"));
  EXPECT_EQ(sync_ran_on, std::this_thread::get_id());
  EXPECT_EQ(sync_seen, (std::vector<std::string>{"1", "2"}));
  // The default handler's calls went to handler threads, not this one.
  EXPECT_TRUE(log_.Calls().empty());
  ASSERT_FALSE(started.empty());
  for (auto& thread_work : started) thread_work();
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"threaded 1", "threaded 2"}));
}

TEST_F(ClientTest, AHandlerMayRegisterAndRemoveHandlersDuringDelivery) {
  client_->SyncDelivery = true;
  RemoveHandler self;
  self = client_->OnMessageCreate([&](DiscordClient& c, const MessageEvent& m) {
    log_.Add("self " + m.content);
    c.OnMessageCreate([this](DiscordClient&, const MessageEvent& m2) { log_.Add("added " + m2.content); });
    self();
  });
  client_->DeliverEvent("MESSAGE_CREATE", Message("1"));
  client_->DeliverEvent("MESSAGE_CREATE", Message("2"));
  EXPECT_EQ(log_.Calls(), (std::vector<std::string>{"self 1", "added 2"}));
}

TEST_F(ClientTest, AThrowingHandlerIsLoggedAndTheOthersStillRun) {
  client_->SyncDelivery = true;
  client_->OnMessageCreate([](DiscordClient&, const MessageEvent&) { throw std::runtime_error("boom"); });
  client_->OnMessageCreate([this](DiscordClient&, const MessageEvent&) { log_.Add("after"); });
  testing::internal::CaptureStderr();
  client_->DeliverEvent("MESSAGE_CREATE", Message("x"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_.Calls(), std::vector<std::string>{"after"});
  EXPECT_NE(err.find("handler for MESSAGE_CREATE failed, boom\n"), std::string::npos) << err;
}

// Registrations, removals and deliveries from several threads at once; the
// thread-sanitizer build checks that the table's guard covers them.
TEST_F(ClientTest, RegistrationsAndDeliveriesRaceSafely) {
  std::atomic<int> calls{0};
  constexpr int kRounds = 200;
  std::thread registrar([&] {
    for (int i = 0; i < kRounds; ++i) {
      RemoveHandler r = client_->OnMessageCreate([&](DiscordClient&, const MessageEvent&) { ++calls; });
      if (i % 2 == 0) r();
    }
  });
  std::thread deliverer([&] {
    for (int i = 0; i < kRounds; ++i) {
      client_->DeliverEvent("MESSAGE_CREATE", Message("x"));
      ReadyEvent ready;
      ready.session_id = "s" + std::to_string(i);
      client_->DeliverEvent("READY", ready);
      (void)HandleGatewayMessage(*client_, websocket::MessageKind::kText, R"({"op":11})");
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)client_->GatewaySessionID();
      (void)client_->LastAckTime();
      (void)client_->GatewayHealth();
    }
  });
  registrar.join();
  deliverer.join();
  reader.join();

  // Drain: one last delivery in order after everything registered, with
  // 100 handlers left (every odd registration).
  client_->SyncDelivery = true;
  int before = calls.load();
  client_->DeliverEvent("MESSAGE_CREATE", Message("x"));
  // Threads from the racing deliveries may still be finishing; this one
  // delivery alone adds 100 calls on this thread.
  EXPECT_GE(calls.load() - before, kRounds / 2);
  WaitForHandlerThreads(client_);  // before calls goes out of scope
}

}  // namespace
}  // namespace discord
