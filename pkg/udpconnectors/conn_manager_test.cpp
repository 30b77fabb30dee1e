#include "pkg/udpconnectors/conn_manager.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

using testing::FakeLink;

UDPConnManager::Constructor Making(std::shared_ptr<FakeLink> link) {
  return [link](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> { return UDPConnectorPtr(link); };
}
UDPConnManager::Constructor Failing(customErrors::Error err) {
  return [err](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> { return err; };
}

class ConnManagerTest : public ::testing::Test {
 protected:
  UDPConnManager registry{logger::Sugared(), 1500, 0, 0, nullptr};
};

TEST_F(ConnManagerTest, StoresFindsAndReportsMissingKeys) {
  auto a = std::make_shared<FakeLink>();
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
  ASSERT_FALSE(registry.AddWithReplace("k", [&](const LinkContext&) -> customErrors::Result<UDPConnectorPtr> {
    oldStoppedBeforeConstruction = oldLink->IsStopped();
    return UDPConnectorPtr(newLink);
  }));
  EXPECT_TRUE(oldStoppedBeforeConstruction);
  EXPECT_EQ(oldLink->Stops(), 1);
  EXPECT_EQ(registry.GetUDPConnector("k").value(), newLink);  // the old watcher left it
  EXPECT_FALSE(newLink->IsStopped());
}

TEST_F(ConnManagerTest, FailedReplacementLeavesTheKeyEmpty) {
  auto oldLink = std::make_shared<FakeLink>();
  ASSERT_FALSE(registry.AddWithReplace("k", Making(oldLink)));
  const auto cause = customErrors::Error::New("no free udp port in range 1 to 2");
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
  std::thread([&] { a->Stop(); }).join();
  EXPECT_TRUE(registry.GetUDPConnector("a").error().Is(ErrConnectorNotExist));
  EXPECT_EQ(registry.GetUDPConnector("b").value(), b);

  // A link already stopped when stored goes as soon as the add returns.
  auto dead = std::make_shared<FakeLink>();
  dead->Stop();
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
      a->Stop();
      stopped.set_value();
    });
    stopReturned = stopped.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return UDPConnectorPtr(b);
  }));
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
