/*
 * Builds a client connection with one gRPC channel per address and chooses a channel for each
 * call. NewConnectionWithContext checks the context, makes TLS credentials, applies the options to
 * one set of channel arguments and starts each channel connecting. For more than one address it
 * also records a round-robin service config and a combined target name. Pick, NoChannelStatus and
 * GetConnectionState read the channels' states and the closed_ flag. Close only sets closed_,
 * which makes later picks fail; it does not shut the channels down.
 */
#include "tools/pkg/grpc/grpcclient/connection.h"

#include <climits>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "tools/pkg/grpc/grpcclient/tls.h"

namespace grpcclient {

using customErrors::Error;
using customErrors::Result;
using customErrors::Wrap;

namespace {

// Channel arguments are int milliseconds, so a longer duration is capped at INT_MAX instead of
// wrapping.
int ClampMs(std::chrono::milliseconds ms) { return static_cast<int>(std::min<std::int64_t>(ms.count(), INT_MAX)); }

}  // namespace

Option WithKeepaliveParams(KeepaliveParams p) {
  // A time below kMinKeepaliveTime is raised to it, and a zero or negative timeout falls back to
  // kDefaultKeepaliveTimeout.
  const auto time = std::max(p.Time, kMinKeepaliveTime);
  const auto timeout = p.Timeout.count() > 0 ? p.Timeout : kDefaultKeepaliveTimeout;
  // The values are fixed when the option is made and captured by copy, so each application sets
  // the same arguments.
  return [=](grpc::ChannelArguments& args) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ClampMs(time));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ClampMs(timeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, p.PermitWithoutStream ? 1 : 0);
    // The framework would stop pinging after two pings without data; the interval is the rule.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  };
}

Option WithDefaultServiceConfig(std::string json) {
  return [json = std::move(json)](grpc::ChannelArguments& args) { args.SetServiceConfigJSON(json); };
}

ClientConn::ClientConn(std::string target, std::string serviceConfig, std::vector<std::shared_ptr<grpc::Channel>> channels)
    : target_(std::move(target)), serviceConfig_(std::move(serviceConfig)), channels_(std::move(channels)) {}

int ClientConn::Pick() const {
  // The acquire load pairs with the release store in Close.
  if (closed_.load(std::memory_order_acquire) || channels_.empty()) return -1;
  const std::size_t n = channels_.size();
  if (n == 1) return 0;
  // The shared counter rotates the starting point: with three channels, successive picks start at
  // 0, 1, 2, 0.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  int waiting = -1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    // GetState(true) also asks an idle channel to start connecting.
    const grpc_connectivity_state s = channels_[i]->GetState(true);
    if (s == GRPC_CHANNEL_READY) return static_cast<int>(i);
    if (waiting < 0 && (s == GRPC_CHANNEL_CONNECTING || s == GRPC_CHANNEL_IDLE)) waiting = static_cast<int>(i);
  }
  // A ready channel wins. Otherwise the first connecting or idle channel after start is used. If
  // every channel is failing or shut down, start is returned anyway and the call goes there.
  return waiting >= 0 ? waiting : static_cast<int>(start);
}

// Pick returns -1 only when the connection is closed or has no channels; this tells the two apart,
// and closed is checked first.
grpc::Status ClientConn::NoChannelStatus() const {
  if (closed_.load(std::memory_order_acquire)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "the client connection is closing");
  }
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no address to connect to");
}

// GetState(false) only reads the state. Any ready channel makes the whole connection ready, then
// connecting ranks above idle, and failure is reported only when neither appears.
grpc_connectivity_state ClientConn::GetConnectionState() const {
  if (closed_.load(std::memory_order_acquire)) return GRPC_CHANNEL_SHUTDOWN;
  if (channels_.empty()) return GRPC_CHANNEL_TRANSIENT_FAILURE;
  bool connecting = false, idle = false;
  for (const auto& ch : channels_) {
    const grpc_connectivity_state s = ch->GetState(false);
    if (s == GRPC_CHANNEL_READY) return s;
    connecting |= s == GRPC_CHANNEL_CONNECTING;
    idle |= s == GRPC_CHANNEL_IDLE;
  }
  if (connecting) return GRPC_CHANNEL_CONNECTING;
  return idle ? GRPC_CHANNEL_IDLE : GRPC_CHANNEL_TRANSIENT_FAILURE;
}

void ClientConn::Close() { closed_.store(true, std::memory_order_release); }

Result<std::shared_ptr<ClientConn>> NewConnectionWithContext(const Context& ctx, ConnectionConfig cfg) {
  if (ctx.IsCancelled()) return Error::New("context canceled");
  if (auto d = ctx.Deadline(); d && *d <= Context::Clock::now()) return Error::New("context deadline exceeded");

  Result<std::shared_ptr<grpc::ChannelCredentials>> creds = makeTLSCredentials(cfg.TLS);
  if (!creds.ok()) return Wrap(creds.error(), "make tls creds");

  const bool single = cfg.Addresses.size() == 1;
  std::string target = cfg.Addresses.empty() ? "" : cfg.Addresses.front();
  std::string serviceConfig;
  if (!single) {
    serviceConfig = kRoundRobinServiceConfig;
    // cfg is taken by value, so appending this option leaves the caller's config unchanged.
    cfg.Options.push_back(WithDefaultServiceConfig(serviceConfig));
    std::string joined;
    for (std::size_t i = 0; i < cfg.Addresses.size(); ++i) joined += (i ? "," : "") + cfg.Addresses[i];
    target = fmt::format("multi:///{}", joined);
  }

  grpc::ChannelArguments args;
  // Channels stay connected between calls (keepalive watches them), so a pick sees each
  // address's real state instead of all of them idle.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // Options run in the order given and see every argument set above.
  for (const Option& opt : cfg.Options) opt(args);

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  channels.reserve(cfg.Addresses.size());
  for (const std::string& addr : cfg.Addresses) {
    // Only a single address is rejected when it starts failing. With several addresses, a bad one
    // just stays failing, and Pick passes over it while another channel is ready, connecting or
    // idle.
    auto ch = grpc::CreateCustomChannel(addr, *creds, args);
    // A new channel starts idle; one the framework refused (its target) starts failing.
    if (single && ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return Error::New(fmt::format("the target uri is not valid: {}", addr));
    }
    ch->GetState(true);  // connect now, as the framework's own connections do
    channels.push_back(std::move(ch));
  }
  return std::make_shared<ClientConn>(std::move(target), std::move(serviceConfig), std::move(channels));
}

}  // namespace grpcclient
