// The guard around every served call: a failure that escapes a handler (an exception, the
// C++ form of a panic) is logged with the stack of its throw, counted under the call's method
// path and answered INTERNAL with the failure's text, and the server goes on serving. The
// framework does not show handler exceptions to its interceptors, so each handler runs
// inside Run.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include "internal/pkg/metrics/series.h"
#include "logger/logger.h"

namespace interceptor {

class PanicGuard {
 public:
  // counter's series have the labels method and panic.
  PanicGuard(logger::Sugared log, prometheus::Family<prometheus::Counter>& counter)
      : logger_(std::move(log)), counter_(&counter) {}

  // method is the call's full path, such as "/proto.MixHall/LaunchEvent".
  template <class F>
  grpc::Status Run(std::string_view method, F&& handler) const {
    const std::uint64_t mark = logger::ThrowMark();
    try {
      return handler();
    } catch (const std::exception& e) {
      return Recovered(method, e.what(), logger::ThrownStack(e, mark));
    } catch (...) {
      return Recovered(method, "unknown exception", {});
    }
  }

 private:
  // thrownStack is the stack of the throw; when it is not known, the stack of the catch.
  grpc::Status Recovered(std::string_view method, const std::string& what, std::string thrownStack) const;

  logger::Sugared logger_;
  prometheus::Family<prometheus::Counter>* counter_;
};

PanicGuard GRPCServerPanicUnaryInterceptor(logger::Sugared log, prometheus::Family<prometheus::Counter>& counter);

}  // namespace interceptor
