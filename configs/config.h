// The service configuration: one record filled from environment variables at start, then
// shared read-only by every component without a lock. Variables are read in field order; the
// first failure is reported.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace configs {

struct KeepAliveConfig {
  int TimeSec = 0;
  int TimeoutSec = 0;
  bool PermitWithoutStream = false;
};

struct GRPCConfig {
  int Port = 0;
  int DefaultTimeoutSec = 0;
  int DefaultCallRetryCount = 0;
  int BackoffTimeMs = 0;
  KeepAliveConfig KeepAlive;
};

// A client connection to a peer service (the gateway or key management).
struct ConnConfig {
  std::vector<std::string> Addresses;
  bool UseTLS = false;
  std::string CACert;      // file paths, PEM
  std::string ClientCert;
  std::string ClientKey;
  bool InsecureSkipVerify = false;
};

struct S3Config {
  bool Enabled = false;
  std::string ApiUrl;  // host[:port], no scheme
  std::string AccessKey;  // credential: only for the object-store client, never logged
  std::string SecretKey;  // credential: only for the object-store client, never logged
  std::string BucketName;
  int SaveAttempts = 0;
  bool UseSSL = false;
  bool InsecureSkipVerify = false;
  double UploadLimitRateMByteSec = 0;
  int ConcurrentUploadLimit = 0;
};

struct RecordConfig {
  int MinFileSizeKb = 0;
  int MaxPingTimeSec = 0;
  bool EncryptionEnabled = false;
  std::string DirPath;
};

struct SpeechRecordConfig {
  int MaxParallelSpeakers = 0;
  int MaxWebmTracks = 0;
  std::chrono::nanoseconds MinSegmentSize{0};
  bool WriteWEBM = false;
  std::string DirPath;
};

struct WriteToFileConfig {
  bool IsEnabled = false;
  std::string Path;
};

struct LoggingConfig {
  std::string Encoding;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::string RequestIDFieldName;
  WriteToFileConfig WriteToFile;
  std::string ApplicationName;
  std::string Level;
};

struct Config {
  std::string ServiceNodeID;  // fresh random UUID per process
  std::string ServiceVersion;
  std::string ListenIP;  // text of NetAddr when the servers bind to the interface, else empty
  GRPCConfig GRPC;
  ConnConfig Gateway;
  ConnConfig KMS;
  S3Config S3;
  RecordConfig Record;
  SpeechRecordConfig SpeechRecord;
  int MTUNetworkByte = 0;
  std::string NetAddr;  // text form of the interface's IP address, set by the entry point
  std::string NetInterfaceName;
  int NetInterfaceAddrIndex = 0;
  bool UseNetInterfaceListeners = false;
  int PprofPort = 0;
  int HttpPort = 0;
  int MinInternalUDPPort = 0;
  int MaxInternalUDPPort = 0;
  int MaxPingTime = 0;  // ms
  int VADattempsSetTrue = 0;
  int VADattempsSetFalse = 0;
  float VADthreshold = 0;
  int TargetOutputBitrate = 0;
  int JitterBufferDelay = 0;
  int JitterAttemptsToReduceLatency = 0;
  int NetEQMaxPacketsInBuffer = 0;
  int NetEQMaxDelayMS = 0;
  bool NetEQEnableFastAccelerate = false;
  bool NetEQEnableMutedState = false;
  LoggingConfig Logging;
  bool ConsulEnabled = false;
  std::string ConsulAgentHTTPADDR;
  std::string ConsulToken;  // credential: only for the Consul client, never logged
  std::string ConsulServiceGroup;
  std::string ConsulServiceCheckProtocol;
  std::string ConsulServiceCheckEndpoint;
  int ConsulReRegisterTimeSec = 0;
  std::string LogicalDatacenter;
  bool ConsulInsecureSkipVerify = false;
  bool UseMicState = false;
  bool UseNoiseSuppressionForSIPTerminals = false;
  bool IsUseRnnoise = false;
  std::string Organization;
};

// Looks a variable up: its value (possibly empty) when present, nothing when absent.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads a snapshot of the process environment.
customErrors::Result<Config> NewConfig();
customErrors::Result<Config> NewConfig(const Lookup& lookup);

// Sets the instance's address and, when the servers bind to the interface, ListenIP.
void SetNetAddr(Config& cfg, std::string addr);

// Parsers of the variable types; each gives a value or the cause of the failure.
customErrors::Result<bool> ParseBool(std::string_view s);
customErrors::Result<int> ParseInt(std::string_view s);  // decimal, 32-bit signed
customErrors::Result<float> ParseFloat32(std::string_view s);
customErrors::Result<double> ParseFloat64(std::string_view s);
std::vector<std::string> ParseList(std::string_view s);  // split at ",", not trimmed
// Signed sequence of decimal numbers with units ns, us (µs), ms, s, m, h; "0" alone needs none.
customErrors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);


}  // namespace configs
