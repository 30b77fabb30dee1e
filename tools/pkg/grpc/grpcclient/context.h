// A call context: an optional deadline and a cancellation that any thread may trigger. A call
// bound to it ends with CANCELLED once the context is cancelled, whether before the call
// started or while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <grpcpp/client_context.h>

namespace grpcclient {

// The deadline timeout from now, in the form a ClientContext takes.
inline std::chrono::system_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
}

class Context {
 public:
  using Clock = std::chrono::system_clock;

  Context() = default;  // no deadline
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
  static std::shared_ptr<Context> WithTimeout(std::chrono::nanoseconds timeout) {
    return std::make_shared<Context>(DeadlineAfter(timeout));
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels every bound call and every call bound later.
  void Cancel();
  bool IsCancelled() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Applies the deadline and the cancellation to one call's ClientContext while it lives; it
  // must end before that ClientContext does.
  class Binding {
   public:
    Binding(Binding&&) = delete;
    ~Binding();

   private:
    friend class Context;
    Binding(const Context& owner, grpc::ClientContext& call) : owner_(owner), call_(call) {}
    const Context& owner_;
    grpc::ClientContext& call_;
  };
  [[nodiscard]] Binding Bind(grpc::ClientContext& call) const;

 private:
  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  // Guarded by mu_. TryCancel runs under it, so a call's ClientContext is never cancelled
  // after its Binding ended.
  bool cancelled_ = false;
  mutable std::vector<grpc::ClientContext*> calls_;
};

using ContextPtr = std::shared_ptr<Context>;


}  // namespace grpcclient
