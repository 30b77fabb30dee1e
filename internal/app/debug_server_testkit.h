// Test support: CPU profile requests to a debug server on 127.0.0.1.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace app::testkit {

// A profile request (query as "?seconds=N") on a connection of its own, once it is under way:
// nothing answered for a while. The last profile's handler may still be on its way out, so an
// "in use" answer is asked again. None when something else was answered (given in early).
inline std::unique_ptr<httpserver::testkit::RawConnection> BeginProfile(int port, const std::string& query,
                                                                        std::string& early) {
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<httpserver::testkit::RawConnection>(port);
    c->Send("GET /debug/pprof/profile" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    early = c->ReadUntilClosed(std::chrono::milliseconds(200), &closed);
    if (early.empty() && !closed) return c;
    if (early.find("cpu profiling already in use") == std::string::npos) return nullptr;
  }
  return nullptr;
}

}  // namespace app::testkit
