/*
 * Tests the registry with fake links: storing and lookup, replacement that stops the old link
 * before the new one is built, failed replacement that empties the key, entries removed by
 * watchers when links stop themselves or are stopped by Stop or by destruction, and the locking
 * promises. Those promises are that lookups and other keys go on during a slow build, that
 * creations of one key run one after another, and that watchers never wait for the write lock.
 * HeldConstruction pauses a constructor so the tests can act while it runs.
 */
#include "pkg/udpconnectors/conn_manager.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

using testing::FakeLink;

// Yields the same link on every call; AddWithReplace then stores it and watches its done signal.
UDPConnManager::Constructor Making(std::shared_ptr<FakeLink> link) {
  return [link](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> { return UDPConnectorPtr(link); };
}
// Returns err as it is, so a test can check that AddWithReplace passes the constructor's error on
// unchanged.
UDPConnManager::Constructor Failing(customErrors::Error err) {
  return [err](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> { return err; };
}

class ConnManagerTest : public ::testing::Test {
 protected:
  // A null port getter is enough here, because these constructors never read the LinkContext.
  UDPConnManager registry{logger::Sugared(), 1500, 0, 0, nullptr};
};

TEST_F(ConnManagerTest, StoresFindsAndReportsMissingKeys) {
  auto a = std::make_shared<FakeLink>();
  // AddWithReplace returns an empty Error on success, and the tests treat that as false.
  ASSERT_FALSE(registry.AddWithReplace("sfu-a", Making(a)));
  EXPECT_EQ(registry.GetUDPConnector("sfu-a").value(), a);
  auto missing = registry.GetUDPConnector("sfu-b");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrConnectorNotExist));
  EXPECT_EQ(missing.error().Text(), "not exist exist");
}

TEST_F(ConnManagerTest, ReplacementStopsTheOldLinkAndKeepsTheNewOne) {
  auto oldLink = std::make_shared<FakeLink>();
  auto newLink = std::make_shared<FakeLink>();
  ASSERT_FALSE(registry.AddWithReplace("k", Making(oldLink)));
  bool oldStoppedBeforeConstruction = false;
  // AddWithReplace stops the stored link under its first write scope before it calls the
  // constructor, so this sees the old link already stopped.
  ASSERT_FALSE(registry.AddWithReplace("k", [&](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> {
    oldStoppedBeforeConstruction = oldLink->IsStopped();
    return UDPConnectorPtr(newLink);
  }));
  EXPECT_TRUE(oldStoppedBeforeConstruction);
  EXPECT_EQ(oldLink->Stops(), 1);
  // Stopping the old link queued its removal, and the end of that first write scope applied it
  // before the new link was stored.
  EXPECT_EQ(registry.GetUDPConnector("k").value(), newLink);  // the old watcher left it
  EXPECT_FALSE(newLink->IsStopped());
}

TEST_F(ConnManagerTest, FailedReplacementLeavesTheKeyEmpty) {
  auto oldLink = std::make_shared<FakeLink>();
  ASSERT_FALSE(registry.AddWithReplace("k", Making(oldLink)));
  const auto cause = customErrors::Error::New("no free udp port in range 1 to 2");
  // The old link was stopped and its entry removed before this constructor ran, so the failure
  // leaves nothing under "k".
  auto err = registry.AddWithReplace("k", Failing(cause));
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(err, cause);  // unchanged
  EXPECT_TRUE(oldLink->IsStopped());
  EXPECT_TRUE(registry.GetUDPConnector("k").error().Is(ErrConnectorNotExist));
}

TEST_F(ConnManagerTest, LinksThatStopThemselvesLeave) {
  auto a = std::make_shared<FakeLink>();
  auto b = std::make_shared<FakeLink>();
  ASSERT_FALSE(registry.AddWithReplace("a", Making(a)));
  ASSERT_FALSE(registry.AddWithReplace("b", Making(b)));
  // The watcher runs on this other thread; the lock is free there, so the entry is removed at
  // once.
  std::thread([&] { a->Stop(); }).join();
  EXPECT_TRUE(registry.GetUDPConnector("a").error().Is(ErrConnectorNotExist));
  EXPECT_EQ(registry.GetUDPConnector("b").value(), b);

  // A link already stopped when stored goes as soon as the add returns.
  auto dead = std::make_shared<FakeLink>();
  dead->Stop();
  // Watching an already-closed signal fires inside the write scope, which only queues the removal;
  // the scope's destructor applies it before the add returns.
  ASSERT_FALSE(registry.AddWithReplace("dead", Making(dead)));
  EXPECT_TRUE(registry.GetUDPConnector("dead").error().Is(ErrConnectorNotExist));
}

TEST_F(ConnManagerTest, StopStopsEveryLinkAndTheyLeave) {
  std::vector<std::shared_ptr<FakeLink>> links;
  for (int i = 0; i < 5; ++i) {
    links.push_back(std::make_shared<FakeLink>());
    ASSERT_FALSE(registry.AddWithReplace("k" + std::to_string(i), Making(links.back())));
  }
  registry.Stop();
  // The second Stop finds an empty map, which is why each link counts exactly one stop.
  registry.Stop();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(links[i]->Stops(), 1);  // a stopped link is no longer in the registry
    EXPECT_TRUE(registry.GetUDPConnector("k" + std::to_string(i)).error().Is(ErrConnectorNotExist));
  }
}

// A link that closes its done signal on another thread while the registry's write lock is held
// (here: during a slow creation) must not wait for that lock; its entry goes afterwards.
TEST_F(ConnManagerTest, WatchersNeverWaitForTheRegistryLock) {
  auto a = std::make_shared<FakeLink>();
  ASSERT_FALSE(registry.AddWithReplace("a", Making(a)));
  auto b = std::make_shared<FakeLink>();
  bool stopReturned = false;
  std::promise<void> stopped;
  std::thread stopper;
  ASSERT_FALSE(registry.AddWithReplace("b", [&](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> {
    stopper = std::thread([&] {
      // The watcher's TryDrain only tries the lock and returns if it is taken, so set_value is
      // reached whatever the registry is doing.
      a->Stop();
      stopped.set_value();
    });
    // The 30-second bound turns a watcher stuck waiting into a failed check rather than a hung
    // test.
    stopReturned = stopped.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return UDPConnectorPtr(b);
  }));
  // Joined before checking, so the removal queued by a's watcher has been applied or left for the
  // next lock holder.
  stopper.join();
  ASSERT_TRUE(stopReturned);
  EXPECT_TRUE(registry.GetUDPConnector("a").error().Is(ErrConnectorNotExist));
  EXPECT_EQ(registry.GetUDPConnector("b").value(), b);
}

TEST_F(ConnManagerTest, DestructionStopsStoredLinks) {
  auto a = std::make_shared<FakeLink>();
  {
    UDPConnManager scoped(logger::Sugared(), 1500, 0, 0, nullptr);
    ASSERT_FALSE(scoped.AddWithReplace("a", Making(a)));
  }
  EXPECT_TRUE(a->IsStopped());
}

}  // namespace
}  // namespace udpconnectors

namespace udpconnectors {
namespace {

// A constructor that holds its creation open until released, so tests can act meanwhile.
struct HeldConstruction {
  // Set once when the constructor starts; a second call to Make's constructor would set it again
  // and throw, so each instance serves one creation.
  std::promise<void> entered;
  std::promise<void> release;
  // Shared so that waiting on it does not use up the release promise's only future.
  std::shared_future<void> released = release.get_future().share();
  UDPConnManager::Constructor Make(std::shared_ptr<FakeLink> link) {
    return [this, link](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> {
      entered.set_value();
      released.wait();
      return UDPConnectorPtr(link);
    };
  }
};

TEST_F(ConnManagerTest, LookupsAndOtherKeysGoOnWhileALinkIsBuilt) {
  auto existing = std::make_shared<FakeLink>();
  ASSERT_FALSE(registry.AddWithReplace("sfu-1", Making(existing)));
  HeldConstruction held;
  auto slow = std::make_shared<FakeLink>();
  // Runs the held creation of "hub-b" on its own thread; the next line waits until its constructor
  // is running.
  auto building = std::async(std::launch::async, [&] { return registry.AddWithReplace("hub-b", held.Make(slow)); });
  held.entered.get_future().wait();
  // While "hub-b" is being built: the tick's lookups and a creation under another key finish.
  auto lookups = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i)
      if (registry.GetUDPConnector("sfu-1").value() != existing) return false;
    auto other = std::make_shared<FakeLink>();
    return !registry.AddWithReplace("sfu-2", Making(other)) && registry.GetUDPConnector("sfu-2").value() == other;
  });
  // The bound turns a wait on the held creation into a failed assertion instead of a hang.
  ASSERT_EQ(lookups.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited for the creation";
  EXPECT_TRUE(lookups.get());
  held.release.set_value();
  EXPECT_FALSE(building.get());
  EXPECT_EQ(registry.GetUDPConnector("hub-b").value(), slow);
}

TEST_F(ConnManagerTest, CreationsOfOneKeyRunOneAfterAnother) {
  // Repeated because this check depends on thread timing.
  for (int round = 0; round < 20; ++round) {
    UDPConnManager r{logger::Sugared(), 1500, 0, 0, nullptr};
    HeldConstruction held;
    auto first = std::make_shared<FakeLink>();
    auto second = std::make_shared<FakeLink>();
    auto a = std::async(std::launch::async, [&] { return r.AddWithReplace("k", held.Make(first)); });
    held.entered.get_future().wait();
    std::atomic<bool> secondEntered{false};
    bool sawFirstStored = false;
    auto b = std::async(std::launch::async, [&] {
      return r.AddWithReplace("k", [&](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> {
        secondEntered = true;
        // The first creation finished and was replaced: stored, then stopped by this one.
        sawFirstStored = first->IsStopped();
        return UDPConnectorPtr(second);
      });
    });
    // The second creation must not start while the first is still being built.
    EXPECT_NE(b.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    EXPECT_FALSE(secondEntered.load()) << "round " << round;
    held.release.set_value();
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_TRUE(sawFirstStored) << "round " << round;
    // One stop only: the one done by the replacing creation.
    EXPECT_EQ(first->Stops(), 1);
    EXPECT_EQ(r.GetUDPConnector("k").value(), second);
  }
}

}  // namespace
}  // namespace udpconnectors
