#include "tools/pkg/portgetter/port_getter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace portgetter {
namespace {

// A socket that holds a port the way another process would.
class HeldPort {
 public:
  HeldPort(int type, const char* ip, int port, bool listen) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          (!listen || ::listen(fd_, 1) == 0);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool PortFree(int port) {
  HeldPort tcp(SOCK_STREAM, "0.0.0.0", port, false);
  HeldPort udp(SOCK_DGRAM, "0.0.0.0", port, false);
  return tcp.ok() && udp.ok();
}

// The tests of this binary run as parallel processes (ctest -j, and the copies of other build
// trees) that bind, probe and expect the same fixed ports; each process holds this machine-wide
// lock for its whole run. An abstract socket name goes with its process, so a crashed test
// cannot leave the lock taken.
class PortsLock final : public testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0) << "socket: errno " << errno;
    static constexpr char kName[] = "mixhall-portgetter-test-ports";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(kName, kName + sizeof(kName) - 1, addr.sun_path + 1);  // sun_path[0] = 0: abstract
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof(kName));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ASSERT_EQ(errno, EADDRINUSE) << "bind: errno " << errno;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the port tests' lock stayed taken";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
[[maybe_unused]] testing::Environment* const portsLock = testing::AddGlobalTestEnvironment(new PortsLock);

// Where the tests look for free ports: just below the range the system picks ports for port-0
// binds and outgoing connections from, so that no socket of an unrelated process lands on a
// port between the check that it is free and its use.
std::pair<int, int> PrivateRange() {
  constexpr int kSpan = 800;
  int lo = 32768, hi = 60999;  // the kernel's default
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (int l = 0, h = 0; in >> l >> h) lo = l, hi = h;
  if (lo - kSpan >= 1024) return {lo - kSpan, lo};
  if (hi + 1 + kSpan <= 65534) return {hi + 1, hi + 1 + kSpan};  // 65534-65535 are the top-port test's
  return {47100, 47900};
}

// The first port of a run of n free ports in the private range, or 0.
int FreeRun(int n) {
  const auto [from, to] = PrivateRange();
  for (int base = from; base + n <= to; base += n) {
    bool all = true;
    for (int p = base; p < base + n && all; ++p) all = PortFree(p);
    if (all) return base;
  }
  return 0;
}

std::string NoFree(int minPort, int maxPort) {
  return fmt::format("no free udp port in range {} to {}", minPort, maxPort);
}

// Runs allocations and renders each result: the port's offset from base, or the error text.
std::vector<std::string> Allocate(FreePortGetter& g, int times, int base) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) {
    auto r = g.GetFreePort();
    out.push_back(r.ok() ? std::to_string(r.value() - base) : r.error().Text());
  }
  return out;
}

#define REQUIRE_FREE_RUN(var, n)                                  \
  const int var = FreeRun(n);                                     \
  if (var == 0) GTEST_SKIP() << "no run of " << (n) << " free ports"

TEST(FreePortGetter, HandsOutRangeInOrderThenFailsWithRange) {
  REQUIRE_FREE_RUN(base, 4);
  struct Case {
    const char* name;
    int minOff, maxOff, step, times;
    std::vector<std::string> want;  // offsets from base, or "ERR"
  };
  const std::vector<Case> cases = {
      {"two ports, upper end exclusive", 0, 2, 1, 3, {"0", "1", "ERR"}},
      {"min equal to max is tried once", 1, 1, 1, 2, {"1", "ERR"}},
      {"min above max is tried once", 2, 0, 1, 2, {"2", "ERR"}},
      {"step two checks both ports, hands out the first", 0, 4, 2, 3, {"0", "2", "ERR"}},
      {"step range may reach past max", 0, 3, 2, 3, {"0", "2", "ERR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreePortGetter g(base + c.minOff, base + c.maxOff, c.step);
    auto want = c.want;
    for (auto& w : want) {
      if (w == "ERR") w = NoFree(base + c.minOff, base + c.maxOff);
    }
    EXPECT_EQ(Allocate(g, c.times, base), want);
  }
}

TEST(FreePortGetter, SkipsPortsBoundElsewhere) {
  REQUIRE_FREE_RUN(base, 3);
  struct Case {
    const char* name;
    int type;
    const char* ip;
    bool listen;
  };
  const std::vector<Case> cases = {
      {"tcp listener on all addresses", SOCK_STREAM, "0.0.0.0", true},
      {"tcp listener on loopback", SOCK_STREAM, "127.0.0.1", true},
      {"tcp socket bound without listening", SOCK_STREAM, "0.0.0.0", false},
      {"udp socket on all addresses", SOCK_DGRAM, "0.0.0.0", false},
      {"udp socket on loopback", SOCK_DGRAM, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort held(c.type, c.ip, base, c.listen);
    ASSERT_TRUE(held.ok());
    FreePortGetter g(base, base + 3);
    EXPECT_EQ(Allocate(g, 1, base), std::vector<std::string>{"1"});
  }
}

TEST(FreePortGetter, HeldPortInsideStepRangeSkipsTheWholeRange) {
  REQUIRE_FREE_RUN(base, 4);
  HeldPort held(SOCK_DGRAM, "127.0.0.1", base + 1, false);
  ASSERT_TRUE(held.ok());
  FreePortGetter g(base, base + 4, 2);
  EXPECT_EQ(Allocate(g, 2, base), (std::vector<std::string>{"2", NoFree(base, base + 4)}));
}

TEST(FreePortGetter, ReleasedPortIsHandedOutAgain) {
  REQUIRE_FREE_RUN(base, 3);
  FreePortGetter g(base, base + 3);
  EXPECT_EQ(Allocate(g, 2, base), (std::vector<std::string>{"0", "1"}));
  g.DeletePort(0);              // never handed out: no change
  g.DeletePort(base + 2);       // free but not held: no change
  g.DeletePort(base);
  EXPECT_EQ(Allocate(g, 3, base), (std::vector<std::string>{"0", "2", NoFree(base, base + 3)}));
  g.DeletePort(base + 1);
  g.DeletePort(base + 1);       // twice is harmless
  EXPECT_EQ(Allocate(g, 2, base), (std::vector<std::string>{"1", NoFree(base, base + 3)}));
}

TEST(FreePortGetter, WithoutUpperBoundSearchEndsAtLastPort) {
  // maxPort 0: the search runs up to 65535 and then fails instead of looping forever.
  const int first = 65534;
  if (!PortFree(first) || !PortFree(first + 1)) GTEST_SKIP() << "ports 65534-65535 in use";
  FreePortGetter g(first, 0);
  EXPECT_EQ(Allocate(g, 3, first), (std::vector<std::string>{"0", "1", NoFree(first, 0)}));

  // Every port from minPort up bound elsewhere: still an error, no hang.
  HeldPort a(SOCK_DGRAM, "0.0.0.0", first, false);
  HeldPort b(SOCK_STREAM, "127.0.0.1", first + 1, true);
  ASSERT_TRUE(a.ok() && b.ok());
  FreePortGetter other(first, 0);
  EXPECT_EQ(Allocate(other, 1, first), std::vector<std::string>{NoFree(first, 0)});
}

TEST(FreePortGetter, NeverHandsOutPortsOutsideOneTo65535) {
  struct Case {
    const char* name;
    int minPort, maxPort, step;
  };
  const std::vector<Case> cases = {
      {"port 0 would bind anywhere", 0, 1, 1},
      {"negative ports", -3, 1, 1},
      {"above the last port", 65536, 0, 1},
      {"step range past the last port", 65535, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreePortGetter g(c.minPort, c.maxPort, c.step);
    auto r = g.GetFreePort();
    ASSERT_FALSE(r.ok()) << r.value();
    EXPECT_EQ(r.error().Text(), NoFree(c.minPort, c.maxPort));
  }
}

TEST(FreePortGetter, StepBelowOneStillAdvances) {
  REQUIRE_FREE_RUN(base, 2);
  FreePortGetter g(base, base + 2, 0);
  EXPECT_EQ(Allocate(g, 3, base), (std::vector<std::string>{"0", "1", NoFree(base, base + 2)}));
}

TEST(FreePortGetter, ConcurrentAllocationsNeverShareAPort) {
  constexpr int kThreads = 4, kPerThread = 3, kPorts = kThreads * kPerThread;
  REQUIRE_FREE_RUN(base, kPorts);
  FreePortGetter g(base, base + kPorts);
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = g.GetFreePort();
        if (r.ok()) got[t].push_back(r.value());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kPorts));
  EXPECT_EQ(*all.begin(), base);
  EXPECT_EQ(*all.rbegin(), base + kPorts - 1);
  EXPECT_FALSE(g.GetFreePort().ok());
}

}  // namespace
}  // namespace portgetter
