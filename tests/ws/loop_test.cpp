#include <atomic>
#include <future>
#include <thread>

#include "json/json.h"
#include "ws/hub_fixture.h"

namespace tavrin::ws::testing {
namespace {

class LoopTest : public HubFixture {
 protected:
  std::shared_ptr<Client> Connect() {
    auto client = std::make_shared<Client>();
    bool taken = false;
    impl().Register(client, [&taken] { taken = true; });
    while (!taken) impl().ServeOne();
    return client;
  }

  void ServeAll() {
    while (impl().TryServeOne()) {
    }
  }

  static std::vector<std::string> Drain(Client& client) {
    std::vector<std::string> messages;
    for (;;) {
      SendQueue::Next next = client.send.Pop();
      if (next.kind != SendQueue::Kind::Message) break;
      messages.push_back(*next.message);
    }
    return messages;
  }

  static std::string Position(double position) {
    return *NewMessage("scroll.position", PositionData{position}.Encode()).value();
  }
  static double PositionOf(const std::string& state) {
    double position = -1;
    auto parsed = json::Parse(state);
    if (parsed && parsed->is_object() && parsed->at("data").is_object())
      json::ReadFloat(json::Field(parsed->at("data").as_object(), "position"), position);
    return position;
  }

  size_t WaitingToBeQueued() {
    std::lock_guard lock(impl().mu);
    return impl().incoming_waiting.size();
  }

  // Polls until `done` holds or a generous deadline passes; gives the last answer.
  template <class Condition>
  static bool WaitUntil(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(LoopTest, NewClientGetsTheStateFirstThenEveryBroadcastInOrder) {
  Start();
  auto first = Connect();
  ASSERT_TRUE(impl().OfferIncoming(std::make_shared<const std::string>(Position(0.1)), nullptr));
  auto second = Connect();
  ASSERT_TRUE(impl().OfferIncoming(std::make_shared<const std::string>(Position(0.2)), nullptr));
  ASSERT_TRUE(impl().OfferIncoming(std::make_shared<const std::string>(Position(0.3)), nullptr));
  ServeAll();

  std::vector<std::string> to_first = Drain(*first);
  std::vector<std::string> to_second = Drain(*second);
  ASSERT_EQ(to_first.size(), 4u);
  EXPECT_EQ(PositionOf(to_first[0]), 0.0);  // the state on connecting
  EXPECT_EQ(PositionOf(to_first[1]), 0.1);
  EXPECT_EQ(PositionOf(to_first[2]), 0.2);
  EXPECT_EQ(PositionOf(to_first[3]), 0.3);
  // The second client's first frame is the state, and it sees every later broadcast.
  ASSERT_GE(to_second.size(), 2u);
  EXPECT_EQ(PositionOf(to_second.back()), 0.3);
  EXPECT_EQ(PositionOf(to_second[to_second.size() - 2]), 0.2);
  EXPECT_EQ(boost::json::parse(to_second[0]).at("type").as_string(), "state");
}

// The writer takes messages in batches; until it has written them they keep their places,
// so a queue never holds more than its capacity, in batches or not.
TEST(SendQueueTest, TakenMessagesHoldTheirPlacesUntilReleased) {
  SendQueue queue(4);
  Encoded message = std::make_shared<const std::string>("m");
  std::vector<Encoded> batch;
  EXPECT_EQ(queue.Take(batch, 32), SendQueue::Kind::Empty);  // the writer now waits
  EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::QueuedForIdleWriter);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::Queued);  // woken once is enough
  }
  EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::Full);

  EXPECT_EQ(queue.Take(batch, 3), SendQueue::Kind::Message);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::Full);
  queue.Release(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::Queued);
  EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::Full);

  EXPECT_FALSE(queue.Close());  // the writer is not waiting
  batch.clear();
  EXPECT_EQ(queue.Take(batch, 32), SendQueue::Kind::Message);
  EXPECT_EQ(batch.size(), 4u);
  EXPECT_EQ(queue.Take(batch, 32), SendQueue::Kind::Closed);
  EXPECT_EQ(queue.TryPush(message), SendQueue::Offer::Closed);
}

TEST_F(LoopTest, ClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  Start();
  auto stalled = Connect();
  auto reading = Connect();
  std::vector<std::string> received = Drain(*reading);
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(impl().OfferIncoming(std::make_shared<const std::string>(Position(i / 1000.0)), nullptr));
    ServeAll();
    for (std::string& message : Drain(*reading)) received.push_back(std::move(message));
  }
  EXPECT_TRUE(stalled->send.closed());
  EXPECT_EQ(impl().clients.size(), 1u);
  // What was queued before the drop is still there for its writer: the state and 255 more.
  EXPECT_EQ(stalled->send.size(), kSendQueueCapacity);
  ASSERT_EQ(received.size(), 301u);
  EXPECT_EQ(PositionOf(received.back()), 0.3);

  // The dropped client's own unregistration later is ignored; the reading one's closes it.
  impl().Unregister(stalled, nullptr);
  impl().Unregister(reading, nullptr);
  ServeAll();
  EXPECT_TRUE(impl().clients.empty());
  EXPECT_TRUE(reading->send.closed());
  EXPECT_EQ(reading->send.Pop().kind, SendQueue::Kind::Closed);
}

TEST_F(LoopTest, FullBroadcastQueueIsDeliveredOldestFirstNeverLostOrWaitedFor) {
  Start();
  auto client = Connect();
  Drain(*client);
  std::vector<std::string> received;
  // Messages applied one after another without the loop serving its broadcast queue.
  for (int i = 1; i <= 600; ++i) {
    Send(Position(i / 1000.0));
    EXPECT_LE(impl().broadcast.size(), kBroadcastCapacity);
    for (std::string& message : Drain(*client)) received.push_back(std::move(message));
  }
  ServeAll();
  for (std::string& message : Drain(*client)) received.push_back(std::move(message));
  ASSERT_EQ(received.size(), 600u);
  for (int i = 1; i <= 600; ++i) ASSERT_EQ(PositionOf(received[i - 1]), i / 1000.0);
  EXPECT_EQ(impl().clients.size(), 1u);
}

TEST_F(LoopTest, InjectWaitsWhileIncomingIsFull) {
  Start();
  for (size_t i = 0; i < kIncomingCapacity; ++i)
    ASSERT_TRUE(impl().OfferIncoming(std::make_shared<const std::string>(R"({"type":"scroll.toggle"})"), nullptr));
  std::atomic<bool> returned{false};
  std::thread injector([&] {
    hub_->Inject("scroll.speed", boost::json::object{{"speed", 9}});
    returned = true;
  });
  // Its message waits beside the full queue, and nothing but the loop can take it from
  // there: until the loop serves, Inject cannot have returned.
  ASSERT_TRUE(WaitUntil([&] { return WaitingToBeQueued() == 1; }));
  EXPECT_FALSE(returned);
  impl().ServeOne();  // takes one message, which makes room
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  injector.join();
  ServeAll();
  EXPECT_EQ(State().Speed, 9);
}

// A message fed in already parsed and passed on goes out encoded from its value, with the
// bytes its encoded text would have given.
TEST_F(LoopTest, InjectedMessagesPassedOnGoOutInTheWireForm) {
  Start();
  auto client = Connect();
  const std::string text = "Hel<lo \"\xE2\x80\xA8\xD0\x96";
  boost::json::object transcript;
  transcript["text"] = text;
  transcript["partial"] = true;
  hub_->Inject("voice.transcript", std::move(transcript));
  hub_->Inject("voice.status", boost::json::object{{"active", true}, {"lastCommand", "faster"}});
  hub_->Inject("scroll.back", std::nullopt);
  ServeAll();
  std::vector<std::string> sent = Drain(*client);
  ASSERT_EQ(sent.size(), 4u);  // the state on connecting, then the three
  EXPECT_EQ(sent[1], R"({"type":"voice.transcript","data":{"text":"Hel\u003clo \"\u2028)"
                     "\xD0\x96"
                     R"(","partial":true}})");
  EXPECT_EQ(sent[1], *NewMessage("voice.transcript", TranscriptData{text, true}.Encode()).value());
  EXPECT_EQ(sent[2], R"({"type":"voice.status","data":{"active":true,"lastCommand":"faster"}})");
  EXPECT_EQ(sent[3], R"({"type":"scroll.back"})");
}

TEST_F(LoopTest, NoQueueStarvesAnother) {
  Start();
  for (size_t i = 0; i < kIncomingCapacity; ++i)
    ASSERT_TRUE(impl().OfferIncoming(std::make_shared<const std::string>(R"({"type":"scroll.toggle"})"), nullptr));
  auto client = std::make_shared<Client>();
  bool taken = false;
  impl().Register(client, [&taken] { taken = true; });
  // Every served message also queues a broadcast; the hand-over still comes through soon.
  for (int i = 0; i < 4 && !taken; ++i) impl().ServeOne();
  EXPECT_TRUE(taken);
}

TEST_F(LoopTest, VoiceSwitchReachesTheControllerOnceOneIsSet) {
  Start();
  hub_->SetVoiceEnabled(true);  // no controller yet: nothing happens
  std::vector<bool> calls;
  hub_->SetVoiceController(VoiceController{[&calls](bool enabled) { calls.push_back(enabled); }});
  hub_->SetVoiceEnabled(true);
  hub_->SetVoiceEnabled(false);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(TakeBroadcasts().empty());
}

TEST_F(LoopTest, RunServesHandOversFromOtherThreadsUntilStopped) {
  Start();
  std::thread loop([hub = hub_.get()] { hub->Run(); });
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    auto client = std::make_shared<Client>();
    std::promise<void> taken;
    impl().Register(client, [&taken] { taken.set_value(); });
    ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    clients.push_back(client);
  }
  hub_->Inject("scroll.start", std::nullopt);
  for (auto& client : clients) {
    std::promise<void> taken;
    impl().Unregister(client, [&taken] { taken.set_value(); });
    ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(client->send.closed());
  }
  hub_->Stop();
  loop.join();
}

}  // namespace
}  // namespace tavrin::ws::testing
