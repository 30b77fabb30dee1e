#include "tools/pkg/grpc/interceptor/interceptor.h"

namespace interceptor {

grpc::Status PanicGuard::Recovered(std::string_view method, const std::string& what, std::string thrownStack) const {
  // The catch frame's stack still shows the handler's path, though not the throwing function.
  if (thrownStack.empty()) thrownStack = logger::StackTrace();
  logger_.Errorf("PANIC recovered, panic={}, stack={}", what, thrownStack);
  // Looked up per panic: its text is a label value.
  counter_->Add(metrics::LabelsOf({{"method", method}, {"panic", what}})).Increment();
  return grpc::Status(grpc::StatusCode::INTERNAL, what);
}

PanicGuard GRPCServerPanicUnaryInterceptor(logger::Sugared log, prometheus::Family<prometheus::Counter>& counter) {
  return PanicGuard(std::move(log), counter);
}

}  // namespace interceptor
