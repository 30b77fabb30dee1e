// What the tick carries over from one tick to the next: the users it walks (kept while the set
// of users is unchanged), the link and codec each chunk header is grouped under, and the path a
// user takes as its tracks come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"

namespace mixhall {
namespace {

using testkit::CaptureLink;
using testkit::Speaker;

class TickTest : public ::testing::Test, protected testkit::TickedHub {
 protected:
  TickTest() : TickedHub("event-tick", {"sfu-1", "sfu-2"}) {}
};

// The count byte of every chunk a link got, sorted.
std::vector<int> HeaderCounts(const CaptureLink& link) {
  std::vector<int> counts;
  for (const auto& chunk : link.Chunks()) counts.push_back(chunk.at(0));
  std::sort(counts.begin(), counts.end());
  return counts;
}

TEST_F(TickTest, ChunksGroupHeadersByLinkAndCodec) {
  auto speaker = Attach("speaker", ::proto::OPUS, 1, true, "sfu-1");
  Speak(speaker, 100, 440);
  struct Listener {
    const char* id;
    Codec codec;
    std::uint32_t ssrc;
    const char* link;
  };
  const Listener listeners[] = {
      {"a", ::proto::OPUS, 11, "sfu-1"}, {"b", ::proto::G722, 12, "sfu-1"},     {"c", ::proto::OPUS, 21, "sfu-2"},
      {"d", ::proto::OPUS, 22, "sfu-2"}, {"e", ::proto::G711_PCMU, 23, "sfu-2"}, {"f", ::proto::G711_PCMU, 24, "sfu-2"},
  };
  for (const auto& l : listeners) Attach(l.id, l.codec, l.ssrc, false, l.link);
  Ticks(30);  // the speaker's audio flows by now
  for (auto& [key, link] : links_) link->Clear();
  Ticks(1);

  // One chunk per codec in use on each link, with exactly that link's listeners of the codec.
  EXPECT_EQ(HeaderCounts(Link("sfu-1")), (std::vector<int>{1, 1}));
  EXPECT_EQ(HeaderCounts(Link("sfu-2")), (std::vector<int>{2, 2}));
  std::map<Codec, std::vector<std::uint8_t>> payloadOf;
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.id);
    const std::string other = std::string(l.link) == "sfu-1" ? "sfu-2" : "sfu-1";
    EXPECT_TRUE(Link(other).For(l.ssrc).empty());
    auto got = Link(l.link).For(l.ssrc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].viaChunk);
    EXPECT_EQ(got[0].header.PayloadType, CodecTable(l.codec).payloadType);
    // Every listener of a codec gets the same all-mix, whatever its link.
    auto [it, first] = payloadOf.try_emplace(l.codec, got[0].payload);
    if (!first) {
      EXPECT_EQ(got[0].payload, it->second);
    }
  }
  EXPECT_EQ(payloadOf.size(), 3u);
}

TEST_F(TickTest, UsersJoiningAndLeavingBetweenTicksCountFromTheNextTick) {
  auto speaker = Attach("speaker", ::proto::OPUS, 1, true);
  Speak(speaker, 100, 440);
  auto leaving = Attach("leaving", ::proto::OPUS, 2, false);
  Ticks(30);

  auto joining = Attach("joining", ::proto::G722, 3, false, "sfu-2");
  Ticks(1);
  EXPECT_EQ(Link("sfu-2").For(3).size(), 1u);

  std::weak_ptr<User> left = leaving;
  const std::size_t before = Link("sfu-1").For(2).size();
  ::proto::DetachSpeakerReq req;
  req.set_speakerid("leaving");
  ASSERT_FALSE(hub_->DeleteUser(req));
  leaving.reset();
  WaitForUserCount(2);
  Ticks(3);
  EXPECT_EQ(Link("sfu-1").For(2).size(), before);
  EXPECT_TRUE(left.expired()) << "the tick keeps a departed user alive";
  EXPECT_EQ(Link("sfu-2").For(3).size(), 4u);

  // Replaced under the same id: the old SSRC stops, the new one goes on.
  auto again = Attach("joining", ::proto::G722, 4, false, "sfu-2");
  Ticks(2);
  EXPECT_EQ(Link("sfu-2").For(3).size(), 4u);
  EXPECT_EQ(Link("sfu-2").For(4).size(), 2u);
}

TEST_F(TickTest, AuxiliaryTrackSwitchesAListenerToItsOwnMixUntilItStops) {
  auto listener = Attach("listener", ::proto::OPUS, 11, false);
  auto speaker = Attach("speaker", ::proto::OPUS, 12, true);
  Speak(speaker, 100, 1000);
  Ticks(30);
  ASSERT_FALSE(Link("sfu-1").For(11).empty());
  EXPECT_TRUE(Link("sfu-1").For(11).back().viaChunk);

  TrackPtr aux = Speak(listener, 101, 700, /*main=*/false);
  Ticks(2);
  EXPECT_FALSE(Link("sfu-1").For(11).back().viaChunk);  // a filled slot is enough, audio or not

  aux->Stop();
  Ticks(2);
  EXPECT_TRUE(Link("sfu-1").For(11).back().viaChunk);
}

// The microphone decides both whether a codec's all-mix is encoded and whether a listener rides
// on it; read twice, a flip in between would put the listener on an all-mix that was never
// made, and it would get a packet with no payload.
TEST_F(TickTest, AMicrophoneFlippingDuringTicksNeverGetsAnEmptyPayload) {
  auto speaker = Attach("speaker", ::proto::OPUS, 1, true);
  Speak(speaker, 100, 440);
  auto flipper = Attach("flipper", ::proto::G722, 2, false);  // the hub's only G.722 listener
  Ticks(30);
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; !stop.load() && i < 50'000'000; ++i) flipper->SetIsAudioEnabled(i % 2 == 0);
  });
  Ticks(300);
  stop = true;
  toggler.join();
  const auto got = Link("sfu-1").For(2);
  ASSERT_GT(got.size(), 300u);
  for (const auto& r : got) ASSERT_FALSE(r.payload.empty()) << "sequence " << r.header.SequenceNumber;
}

}  // namespace
}  // namespace mixhall

namespace mixhall {
namespace {

// A WebRTC link may take seconds to build (ICE gathering); the tick's sends to the other links
// must not wait for it.
TEST_F(TickTest, TicksGoOnWhileALinkIsBeingBuilt) {
  auto speaker = Attach("speaker", ::proto::OPUS, 1, true, "sfu-1");
  Speak(speaker, 100, 440);
  Attach("listener", ::proto::OPUS, 11, false, "sfu-1");
  Ticks(5);
  std::promise<void> entered, release;
  auto building = std::async(std::launch::async, [&] {
    return hub_->Links().AddWithReplace("hub-b", [&](const udpconnectors::LinkContext&) {
      entered.set_value();
      release.get_future().wait();
      return customErrors::Result<udpconnectors::UDPConnectorPtr>(std::make_shared<CaptureLink>());
    });
  });
  entered.get_future().wait();
  Link("sfu-1").Clear();
  auto ticking = std::async(std::launch::async, [&] { Ticks(10); });
  const bool ticked = ticking.wait_for(testkit::kPatience) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(ticked) << "the tick waited for the link being built";
  EXPECT_EQ(Link("sfu-1").For(11).size(), 10u);
  EXPECT_FALSE(building.get());
}

}  // namespace
}  // namespace mixhall

namespace mixhall {
namespace {

// The tick's two send paths: the all-mix chunks of the microphone-off listeners and the own mixes
// of the talkers, on a pool of its own so nothing else runs on its workers.
class SendPathTest : public ::testing::Test, protected testkit::TickedHub {
 protected:
  static constexpr int kTalkers = 3;
  SendPathTest() : TickedHub("event-send", {"talk", "listen"}), pool_(kTalkers) {
    Rebuild(testkit::TestConfig(), {}, {}, &pool_);
    for (int t = 0; t < kTalkers; ++t) {
      auto user = Attach("talker-" + std::to_string(t), ::proto::OPUS, 1 + t, true, "talk");
      Speak(user, 100 + t, 300 + 200 * t);
    }
    for (int l = 0; l < 2; ++l) Attach("listener-" + std::to_string(l), ::proto::OPUS, 11 + l, false, "listen");
    Ticks(30);  // every talker's audio flows, so each gets its own mix
  }
  ~SendPathTest() override {
    Link("talk").beforeRTP = nullptr;
    Link("listen").beforeData = nullptr;
    Release();  // before pool_ goes
  }

  // Waits, bounded, until cond holds; false after the bound.
  static bool Within(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), cond);
  }

  tools::WorkerPool pool_;
};

// The chunks need only the all-mix: they leave while the talkers' own mixes are still being
// made. Each talker's send waits here until the listeners' chunks of the same tick went out.
TEST_F(SendPathTest, ChunksLeaveWithoutWaitingForTheOwnMixes) {
  std::mutex mu;
  std::condition_variable cv;
  int tick = 0, flushedTick = 0, timeouts = 0;  // guarded by mu
  Link("listen").beforeData = [&] {
    std::lock_guard lock(mu);
    flushedTick = tick;
    cv.notify_all();
  };
  Link("talk").beforeRTP = [&](const rtp::Header&) {
    std::unique_lock lock(mu);
    if (timeouts == 0 && !cv.wait_for(lock, std::chrono::seconds(5), [&] { return flushedTick == tick; })) ++timeouts;
  };
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard lock(mu);
      ++tick;
    }
    Ticks(1);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(timeouts, 0) << "an own mix was sent only after the chunks, which waited for it";
  EXPECT_EQ(Link("listen").For(11).size(), 50u);
  EXPECT_EQ(Link("talk").For(1).back().viaChunk, false);
}

// A talker's own mix (its encoder) stays on one worker from tick to tick, and the talkers are
// spread over the workers. The chunks' write waits until every talker of the tick was sent, so
// the tick's own thread cannot take a lane from a worker that is slow to come.
TEST_F(SendPathTest, EachTalkersOwnMixStaysOnOneWorker) {
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;  // this tick's own mixes, guarded by mu
  std::map<std::uint32_t, std::set<std::thread::id>> threads;  // guarded by mu
  Link("talk").beforeRTP = [&](const rtp::Header& h) {
    std::lock_guard lock(mu);
    threads[h.SSRC].insert(std::this_thread::get_id());
    ++sent;
    cv.notify_all();
  };
  int timeouts = 0;
  Link("listen").beforeData = [&] {
    if (!Within(mu, cv, [&] { return sent == kTalkers; })) ++timeouts;
  };
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lock(mu);
      sent = 0;
    }
    Ticks(1);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(timeouts, 0);
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(kTalkers));
  std::set<std::thread::id> all;
  for (const auto& [ssrc, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u) << "talker " << ssrc << " moved between threads";
    EXPECT_FALSE(ids.count(std::this_thread::get_id())) << "talker " << ssrc << " was mixed on the tick's thread";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTalkers)) << "talkers share a worker while others idle";
}

}  // namespace
}  // namespace mixhall
