// The connection factory for the peer services. A connection holds one channel per address:
// each resolves, connects and checks its server's certificate against its own host name, and
// calls are spread over the channels round-robin, skipping those that cannot take a call.
// A connection is immutable once made and serves any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/grpc/grpcclient/context.h"

namespace grpcclient {

struct TLSConfig {
  bool UseTLS = false;  // false: plaintext; nothing else is read
  std::string CertFile;    // client certificate, PEM
  std::string KeyFile;     // client private key, PEM
  std::string CACertFile;  // the only roots the server's certificate may chain to, PEM
  bool InsecureSkipVerify = false;  // neither chain nor host name of the server is checked
};

// A connection option: sets channel arguments; later options win over earlier ones.
using Option = std::function<void(grpc::ChannelArguments&)>;

struct ConnectionConfig {
  std::vector<std::string> Addresses;  // "host:port", or a target with a scheme the framework knows
  std::optional<TLSConfig> TLS;        // absent: plaintext
  std::vector<Option> Options;         // the factory's own come after these
};

struct KeepaliveParams {
  std::chrono::milliseconds Time{0};     // ping interval; raised to 10 s when below
  std::chrono::milliseconds Timeout{0};  // wait for the acknowledgement; 20 s when not positive
  bool PermitWithoutStream = false;      // ping while no call is open
};
inline constexpr std::chrono::milliseconds kMinKeepaliveTime{10'000};
inline constexpr std::chrono::milliseconds kDefaultKeepaliveTimeout{20'000};
Option WithKeepaliveParams(KeepaliveParams p);
Option WithDefaultServiceConfig(std::string json);

inline constexpr char kRoundRobinServiceConfig[] = R"({"loadBalancingConfig": [{"round_robin":{}}]})";

class ClientConn {
 public:
  ClientConn(std::string target, std::string serviceConfig, std::vector<std::shared_ptr<grpc::Channel>> channels);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // The address as given for one address; "multi:///" and all of them joined by "," otherwise.
  const std::string& Target() const { return target_; }
  // The default service configuration, empty when the framework's default applies.
  const std::string& ServiceConfig() const { return serviceConfig_; }
  const std::vector<std::shared_ptr<grpc::Channel>>& Channels() const { return channels_; }

  // The channel for the next call: the next ready one in turn, else the next one still
  // connecting (the call waits for it), else the next one in turn (the call fails at once).
  // Negative when no channel can take a call; NoChannelStatus then says why.
  int Pick() const;
  grpc::Status NoChannelStatus() const;

  // Ready when some channel is, else connecting, idle or failing in that order.
  grpc_connectivity_state GetConnectionState() const;
  // Later calls fail with CANCELLED; calls under way finish.
  void Close();

 private:
  const std::string target_;
  const std::string serviceConfig_;
  const std::vector<std::shared_ptr<grpc::Channel>> channels_;
  mutable std::atomic<unsigned> next_{0};  // round-robin position; a lost race only changes the order
  // Set by Close, read by every Pick: a pick that misses a concurrent Close may still send one
  // call, which the framework serves as usual since the channels outlive this object's users.
  std::atomic<bool> closed_{false};
};

// Opens the connection without waiting for the peer: connecting and reconnecting are the
// framework's. Fails on credentials that cannot be made ("make tls creds: ..."), a single
// target that the framework refuses, or a context already cancelled or past its deadline.
customErrors::Result<std::shared_ptr<ClientConn>> NewConnectionWithContext(const Context& ctx, ConnectionConfig cfg);

}  // namespace grpcclient
