// The generated client of one service over a connection: one stub per channel, and each call
// goes to the stub of the channel that the connection picks.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>

#include "tools/pkg/grpc/grpcclient/connection.h"

namespace grpcclient {

template <class Service>
class Client {
 public:
  using Stub = typename Service::Stub;

  explicit Client(std::shared_ptr<ClientConn> conn) : conn_(std::move(conn)) {
    for (const auto& ch : conn_->Channels()) stubs_.push_back(Service::NewStub(ch));
  }

  // Runs call(stub) with ctx on the picked channel's stub. A deadline that has passed fails
  // the call before it is sent (the framework would send one that passed a moment ago), and
  // so does a connection that no channel can serve.
  template <class F>
  grpc::Status Call(const grpc::ClientContext& ctx, F&& call) const {
    if (ctx.deadline() <= std::chrono::system_clock::now()) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
    }
    const int i = conn_->Pick();
    if (i < 0) return conn_->NoChannelStatus();
    return std::forward<F>(call)(*stubs_[static_cast<std::size_t>(i)]);
  }

  const std::shared_ptr<ClientConn>& Connection() const { return conn_; }

 private:
  std::shared_ptr<ClientConn> conn_;
  std::vector<std::unique_ptr<Stub>> stubs_;
};

}  // namespace grpcclient
