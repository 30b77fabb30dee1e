#include "tools/pkg/grpc/grpcclient/context.h"

#include <algorithm>

namespace grpcclient {

void Context::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (grpc::ClientContext* call : calls_) call->TryCancel();
}

bool Context::IsCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Context::Binding Context::Bind(grpc::ClientContext& call) const {
  if (deadline_) call.set_deadline(*deadline_);
  std::lock_guard lock(mu_);
  // Cancelled before the call starts: the framework cancels it as soon as it starts.
  if (cancelled_) call.TryCancel();
  calls_.push_back(&call);
  return Binding(*this, call);
}

Context::Binding::~Binding() {
  std::lock_guard lock(owner_.mu_);
  auto& calls = owner_.calls_;
  calls.erase(std::find(calls.begin(), calls.end(), &call_));
}

}  // namespace grpcclient
