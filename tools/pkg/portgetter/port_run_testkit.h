// Test support: a run of ports for the links of one test that nothing else takes while the
// test holds it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <utility>

#include "tools/pkg/portgetter/port_getter.h"

namespace portgetter::testkit {

// The run lies outside the kernel's ephemeral range, so no socket bound to port 0 (dialled
// writers, test peers, other tests) can land on a port a test expects to get. Parallel test
// processes take apart runs: each claims its run by binding the port just past it, and a run
// whose claim port is bound elsewhere is skipped.
class PortRun {
 public:
  static constexpr int kSpan = 20;

  PortRun() {
    const auto [first, last] = Region();
    const int slots = (last - first) / (kSpan + 1);
    const int start = static_cast<int>(::getpid() % slots);  // spreads parallel processes
    for (int i = 0; i < slots && base_ == 0; ++i) {
      const int base = first + ((start + i) % slots) * (kSpan + 1);
      if (Claim(base + kSpan) && AllFree(base)) {
        base_ = base;
      } else {
        Release();
      }
    }
  }
  ~PortRun() { Release(); }
  PortRun(const PortRun&) = delete;
  PortRun& operator=(const PortRun&) = delete;

  // First port of the run, 0 when no run could be claimed.
  int Base() const { return base_; }
  // A getter over the whole run (or its first n ports).
  std::shared_ptr<FreePortGetter> Getter(int n = kSpan) const {
    return std::make_shared<FreePortGetter>(base_, base_ + n);
  }

 private:
  // Ports below the ephemeral range, or above it when too few lie below. The band right next
  // to the ephemeral range on either side is left to the port allocator's own tests, which
  // expect the ports they found free to stay free.
  static std::pair<int, int> Region() {
    int lo = 32768, hi = 60999;  // the kernel's default
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (int l = 0, h = 0; range >> l >> h) lo = l, hi = h;
    constexpr int kFloor = 10000, kGap = 1000, kMinSlots = 50;
    if (lo - kGap - kFloor >= kMinSlots * (kSpan + 1)) return {kFloor, lo - kGap};
    if (65534 - (hi + 1 + kGap) >= kMinSlots * (kSpan + 1)) return {hi + 1 + kGap, 65534};
    return {kFloor, 30000};  // no quiet region: the claims still keep parallel tests apart
  }
  bool Claim(int port) {
    claim_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return claim_ >= 0 && ::bind(claim_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Release() {
    if (claim_ >= 0) ::close(claim_);
    claim_ = -1;
  }
  // Free in the allocator's own sense, so that it hands the run out from its first port.
  static bool AllFree(int base) {
    for (int p = base; p < base + kSpan; ++p) {
      FreePortGetter probe(p, p + 1);
      if (!probe.GetFreePort().ok()) return false;
    }
    return true;
  }

  int claim_ = -1;
  int base_ = 0;
};

}  // namespace portgetter::testkit
