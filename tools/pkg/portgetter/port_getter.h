// The process-wide allocator of local UDP ports for direct media links. A port is handed out
// when no link holds it and it can be bound (TCP and UDP, all addresses) at that moment.
// One lock serialises every allocation and release, probing binds included.
#pragma once

#include <mutex>
#include <unordered_set>

#include "internal/pkg/customErrors/error.h"

namespace portgetter {

class FreePortGetter {
 public:
  // Ports are handed out from minPort up to, not including, maxPort; maxPort 0 means no upper
  // bound below the last port (65535). stepToGetPort ports are probed per allocation.
  FreePortGetter(int minPort, int maxPort, int stepToGetPort = 1);
  FreePortGetter(const FreePortGetter&) = delete;
  FreePortGetter& operator=(const FreePortGetter&) = delete;

  // minPort is tried once even when it is not below maxPort.
  // Error: "no free udp port in range <minPort> to <maxPort>".
  customErrors::Result<int> GetFreePort();
  // Releases a port; one that is not held (0 included) changes nothing.
  void DeletePort(int port);

 private:
  // True when every port of [first, first + stepToGetPort) can be bound now.
  bool isPortsFreeInStepRange(int first) const;

  std::unordered_set<int> busyPorts_;  // guarded by mutex_
  std::mutex mutex_;
  const int minPort_;
  const int maxPort_;
  const int stepToGetPort_;
};

}  // namespace portgetter
