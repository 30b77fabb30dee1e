#include "tools/pkg/grpc/interceptor/interceptor.h"

namespace interceptor {

grpc::Status PanicGuard::Recovered(std::string_view method, const std::string& what) const {
  // Taken in the handler's catch frame: the stack below it is the failing call's path.
  logger_.Errorf("PANIC recovered, panic={}, stack={}", what, logger::StackTrace());
  counter_->WithLabelValues({method, what})->Inc();
  return grpc::Status(grpc::StatusCode::INTERNAL, what);
}

PanicGuard GRPCServerPanicUnaryInterceptor(logger::Sugared log, metrics::CounterVec& counter) {
  return PanicGuard(std::move(log), counter);
}

}  // namespace interceptor
