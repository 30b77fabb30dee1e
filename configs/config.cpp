/*
 * Fills a Config from environment variables, parsing each by the type of the field it targets with
 * strconv-like rules for bools, ints and floats and a unit-suffixed duration syntax. NewConfig()
 * snapshots environ into a map and passes a lookup to NewConfig(lookup), which walks the Vars
 * table in order, applies defaults and required checks, and parses each value with Assign. The
 * Target variant holds a pointer to one Config field, so a single table drives every parse. After
 * all variables are set, cross-field rules run, and the first failure is returned. SetNetAddr
 * later fills NetAddr and ListenIP on a built Config.
 */
#include "configs/config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pkg/tools/uuid.h"

// The POSIX process environment, read once by NewConfig() into its snapshot.
extern char** environ;

namespace configs {

namespace {

using customErrors::Error;

// The quoted text is the whole input as given, sign included, so "+x" reports "+x" and not "x".
Error Syntax(std::string_view s) { return Error::New(fmt::format("parsing \"{}\": invalid syntax", s)); }
Error Range(std::string_view s) { return Error::New(fmt::format("parsing \"{}\": value out of range", s)); }

using Target = std::variant<std::string*, bool*, int*, float*, double*, std::vector<std::string>*,
                            std::chrono::nanoseconds*>;

// The case numbers follow the order of Target's alternatives; a type added to Target without a
// case here would be reported as "duration".
constexpr const char* TypeName(const Target& t) {
  switch (t.index()) {
    case 0: return "text";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float32";
    case 4: return "float64";
    case 5: return "list";
    default: return "duration";
  }
}

// One row of the table: the variable's name, the field path used in error messages, its default
// text, whether it must be present, and where its parsed value is written.
struct Var {
  const char* name;
  const char* field;
  const char* def;  // nullptr: no default
  bool required;
  Target target;
};

// A required variable that has a default never fails the presence check, because the default fills
// it (GRPC_KEEP_ALIVE_TIME_SEC falls back to "20").
constexpr bool kReq = true;
constexpr bool kOpt = false;

// Magnitudes up to 2^63 fit a duration's nanoseconds (the negative end reaches -2^63).
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Every variable in the record's field order, which is also the order failures are found in.
std::vector<Var> Vars(Config& c) {
  // Each target points into c, so the returned rows are valid only while c lives, and they must be
  // built from the same Config that is later returned.
  return {
      {"ZELVO_MIXHALL_VERSION", "ServiceVersion", nullptr, kOpt, &c.ServiceVersion},

      {"GRPC_PORT", "GRPC.Port", nullptr, kReq, &c.GRPC.Port},
      {"GRPC_DEFAULT_TIMEOUT_SEC", "GRPC.DefaultTimeoutSec", "5", kOpt, &c.GRPC.DefaultTimeoutSec},
      {"GRPC_DEFAULT_CALL_RETRY_COUNT", "GRPC.DefaultCallRetryCount", "3", kOpt, &c.GRPC.DefaultCallRetryCount},
      {"GRPC_BACKOFF_TIME_MS", "GRPC.BackoffTimeMs", "100", kOpt, &c.GRPC.BackoffTimeMs},
      {"GRPC_KEEP_ALIVE_TIME_SEC", "GRPC.KeepAlive.TimeSec", "20", kReq, &c.GRPC.KeepAlive.TimeSec},
      {"GRPC_KEEP_ALIVE_TIMEOUT_SEC", "GRPC.KeepAlive.TimeoutSec", "10", kReq, &c.GRPC.KeepAlive.TimeoutSec},
      {"GRPC_KEEP_ALIVE_PERMIT_WITHOUT_STREAM", "GRPC.KeepAlive.PermitWithoutStream", "true", kReq,
       &c.GRPC.KeepAlive.PermitWithoutStream},

      {"GW_ADDRESSES", "Gateway.Addresses", nullptr, kReq, &c.Gateway.Addresses},
      {"GW_USE_TLS", "Gateway.UseTLS", nullptr, kReq, &c.Gateway.UseTLS},
      {"GW_CA_CERT", "Gateway.CACert", nullptr, kOpt, &c.Gateway.CACert},
      {"GW_CLIENT_CERT", "Gateway.ClientCert", nullptr, kOpt, &c.Gateway.ClientCert},
      {"GW_CLIENT_KEY", "Gateway.ClientKey", nullptr, kOpt, &c.Gateway.ClientKey},
      {"GW_INSECURE_SKIP_VERIFY", "Gateway.InsecureSkipVerify", nullptr, kOpt, &c.Gateway.InsecureSkipVerify},

      {"KMS_ADDRESSES", "KMS.Addresses", nullptr, kOpt, &c.KMS.Addresses},
      {"KMS_USE_TLS", "KMS.UseTLS", nullptr, kOpt, &c.KMS.UseTLS},
      {"KMS_CA_CERT", "KMS.CACert", nullptr, kOpt, &c.KMS.CACert},
      {"KMS_CLIENT_CERT", "KMS.ClientCert", nullptr, kOpt, &c.KMS.ClientCert},
      {"KMS_CLIENT_KEY", "KMS.ClientKey", nullptr, kOpt, &c.KMS.ClientKey},
      {"KMS_INSECURE_SKIP_VERIFY", "KMS.InsecureSkipVerify", nullptr, kOpt, &c.KMS.InsecureSkipVerify},

      {"S3_ENABLED", "S3.Enabled", nullptr, kOpt, &c.S3.Enabled},
      {"S3_API_URL", "S3.ApiUrl", nullptr, kOpt, &c.S3.ApiUrl},
      {"S3_ACCESS_KEY", "S3.AccessKey", nullptr, kOpt, &c.S3.AccessKey},
      {"S3_SECRET_KEY", "S3.SecretKey", nullptr, kOpt, &c.S3.SecretKey},
      {"S3_BUCKET_NAME", "S3.BucketName", nullptr, kOpt, &c.S3.BucketName},
      {"S3_SAVE_ATTEMPTS", "S3.SaveAttempts", "3", kOpt, &c.S3.SaveAttempts},
      {"S3_USE_SSL", "S3.UseSSL", nullptr, kOpt, &c.S3.UseSSL},
      {"S3_INSECURE_SKIP_VERIFY", "S3.InsecureSkipVerify", nullptr, kOpt, &c.S3.InsecureSkipVerify},
      {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", "S3.UploadLimitRateMByteSec", "10", kOpt, &c.S3.UploadLimitRateMByteSec},
      {"S3_MAX_CONCURRENT_UPLOADS", "S3.ConcurrentUploadLimit", "6", kOpt, &c.S3.ConcurrentUploadLimit},

      {"RECORD_MIN_FILE_SIZE_KB", "Record.MinFileSizeKb", "10", kOpt, &c.Record.MinFileSizeKb},
      {"RECORD_MAX_PING_TIME_SEC", "Record.MaxPingTimeSec", "30", kOpt, &c.Record.MaxPingTimeSec},
      {"RECORD_ENCRYPTION_ENABLED", "Record.EncryptionEnabled", "false", kOpt, &c.Record.EncryptionEnabled},
      {"AUDIO_RECORDS_DIR_PATH", "Record.DirPath", "records", kOpt, &c.Record.DirPath},

      {"SPEECH_RECORD_MAX_PARALLEL_SPEAKERS", "SpeechRecord.MaxParallelSpeakers", "3", kOpt,
       &c.SpeechRecord.MaxParallelSpeakers},
      {"SPEECH_RECORD_MAX_WEBM_TRACKS", "SpeechRecord.MaxWebmTracks", "5000", kOpt, &c.SpeechRecord.MaxWebmTracks},
      {"SPEECH_RECORD_MIN_SEGMENT_SIZE", "SpeechRecord.MinSegmentSize", "100ms", kOpt,
       &c.SpeechRecord.MinSegmentSize},
      {"SPEECH_RECORD_WRITE_WEBM", "SpeechRecord.WriteWEBM", "false", kOpt, &c.SpeechRecord.WriteWEBM},
      {"SPEECH_RECORDS_DIR_PATH", "SpeechRecord.DirPath", "speech", kOpt, &c.SpeechRecord.DirPath},

      {"MTU_NETWORK_BYTE", "MTUNetworkByte", "1500", kReq, &c.MTUNetworkByte},
      {"NET_INTERFACE_NAME", "NetInterfaceName", nullptr, kReq, &c.NetInterfaceName},
      {"NET_INTERFACE_ADDR_INDEX", "NetInterfaceAddrIndex", "0", kOpt, &c.NetInterfaceAddrIndex},
      {"USE_NET_INTERFACE_LISTENERS", "UseNetInterfaceListeners", nullptr, kReq, &c.UseNetInterfaceListeners},
      {"PPROF_PORT", "PprofPort", nullptr, kReq, &c.PprofPort},
      {"HTTP_PORT", "HttpPort", nullptr, kReq, &c.HttpPort},
      {"MIN_INTERNAL_UDP_PORT", "MinInternalUDPPort", nullptr, kReq, &c.MinInternalUDPPort},
      {"MAX_INTERNAL_UDP_PORT", "MaxInternalUDPPort", nullptr, kReq, &c.MaxInternalUDPPort},
      {"MAX_PING_TIME", "MaxPingTime", nullptr, kReq, &c.MaxPingTime},
      {"VAD_ATTEMPTS_SET_TRUE", "VADattempsSetTrue", nullptr, kReq, &c.VADattempsSetTrue},
      {"VAD_ATTEMPTS_SET_FALSE", "VADattempsSetFalse", nullptr, kReq, &c.VADattempsSetFalse},
      {"VAD_THRESHOLD", "VADthreshold", nullptr, kReq, &c.VADthreshold},
      {"TARGET_OPUS_BITRATE", "TargetOutputBitrate", nullptr, kReq, &c.TargetOutputBitrate},
      {"JITTER_DELAY", "JitterBufferDelay", nullptr, kReq, &c.JitterBufferDelay},
      {"JITTER_ATTEMPTS_REDUCE_LATENCY", "JitterAttemptsToReduceLatency", nullptr, kReq,
       &c.JitterAttemptsToReduceLatency},
      {"NETEQ_MAX_PACKETS_IN_BUFFER", "NetEQMaxPacketsInBuffer", nullptr, kReq, &c.NetEQMaxPacketsInBuffer},
      {"NETEQ_MAX_DELAY_MS", "NetEQMaxDelayMS", nullptr, kReq, &c.NetEQMaxDelayMS},
      {"NETEQ_ENABLE_FAST_ACCELERATE", "NetEQEnableFastAccelerate", nullptr, kReq, &c.NetEQEnableFastAccelerate},
      {"NETEQ_ENABLE_MUTED_STATE", "NetEQEnableMutedState", nullptr, kReq, &c.NetEQEnableMutedState},

      {"LOG_ENCODING", "Logging.Encoding", "json", kOpt, &c.Logging.Encoding},
      {"LOG_DEVELOPMENT", "Logging.Development", nullptr, kOpt, &c.Logging.Development},
      {"LOG_DISABLE_CALLER", "Logging.DisableCaller", "false", kOpt, &c.Logging.DisableCaller},
      {"LOG_DISABLE_STACKTRACE", "Logging.DisableStacktrace", nullptr, kOpt, &c.Logging.DisableStacktrace},
      {"LOG_REQUEST_ID_FIELD_NAME", "Logging.RequestIDFieldName", "x-request-id", kOpt,
       &c.Logging.RequestIDFieldName},
      {"LOG_WRITE_TO_FILE_IS_ENABLED", "Logging.WriteToFile.IsEnabled", nullptr, kOpt,
       &c.Logging.WriteToFile.IsEnabled},
      {"LOG_WRITE_TO_FILE_PATH", "Logging.WriteToFile.Path", nullptr, kOpt, &c.Logging.WriteToFile.Path},
      {"LOG_APPLICATION_NAME", "Logging.ApplicationName", nullptr, kOpt, &c.Logging.ApplicationName},
      {"LOG_LEVEL", "Logging.Level", nullptr, kOpt, &c.Logging.Level},

      {"CONSUL_ENABLED", "ConsulEnabled", nullptr, kReq, &c.ConsulEnabled},
      {"CONSUL_AGENT_HTTP_ADDR", "ConsulAgentHTTPADDR", nullptr, kReq, &c.ConsulAgentHTTPADDR},
      {"CONSUL_TOKEN", "ConsulToken", nullptr, kReq, &c.ConsulToken},
      {"CONSUL_SERVICE_GROUP", "ConsulServiceGroup", nullptr, kReq, &c.ConsulServiceGroup},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "ConsulServiceCheckProtocol", nullptr, kReq, &c.ConsulServiceCheckProtocol},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "ConsulServiceCheckEndpoint", nullptr, kReq, &c.ConsulServiceCheckEndpoint},
      {"CONSUL_RE_REGISTER_TIME_SEC", "ConsulReRegisterTimeSec", "10", kOpt, &c.ConsulReRegisterTimeSec},
      {"CONSUL_LOGICAL_DATACENTER", "LogicalDatacenter", nullptr, kOpt, &c.LogicalDatacenter},
      {"CONSUL_INSECURE_SKIP_VERIFY", "ConsulInsecureSkipVerify", "false", kOpt, &c.ConsulInsecureSkipVerify},

      {"USE_MIC_STATE", "UseMicState", nullptr, kReq, &c.UseMicState},
      {"USE_NOISE_SUPPRESSION_FOR_SIP_TERMINALS", "UseNoiseSuppressionForSIPTerminals", nullptr, kReq,
       &c.UseNoiseSuppressionForSIPTerminals},
      {"IS_USE_RNNOISE", "IsUseRnnoise", "true", kOpt, &c.IsUseRnnoise},
      {"ORGANIZATION", "Organization", nullptr, kOpt, &c.Organization},
  };
}

// Parses text into the target; the error is the parser's cause.
Error Assign(const Target& target, std::string_view text) {
  // std::visit picks the branch from the pointer type at compile time; strings and lists cannot
  // fail, and every other type goes through its parser.
  return std::visit(
      [text](auto* out) -> Error {
        using T = std::remove_pointer_t<decltype(out)>;
        // Text is stored exactly as given, with no trimming.
        if constexpr (std::is_same_v<T, std::string>) {
          *out = std::string(text);
          return {};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          *out = ParseList(text);
          return {};
        } else {
          // An immediately invoked lambda chooses the parser for T, so r's type always matches
          // *out.
          customErrors::Result<T> r = [text] {
            if constexpr (std::is_same_v<T, bool>) return ParseBool(text);
            else if constexpr (std::is_same_v<T, int>) return ParseInt(text);
            else if constexpr (std::is_same_v<T, float>) return ParseFloat32(text);
            else if constexpr (std::is_same_v<T, double>) return ParseFloat64(text);
            else return ParseDuration(text);
          }();
          // On failure nothing is written, so the field keeps the value it had before.
          if (!r.ok()) return r.error();
          *out = *r;
          return {};
        }
      },
      target);
}

// Accepts one leading '+', which from_chars rejects on its own. "+1.5" parses, while "++1", "+-1"
// and "nan(1)" are syntax errors.
template <class F>
customErrors::Result<F> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // from_chars takes no '+' and Go takes no "nan(...)" payloads.
  if (body.empty() || body[0] == '+' || (body[0] == '-' && s[0] == '+') ||
      body.find('(') != std::string_view::npos) {
    return Syntax(s);
  }
  F v{};
  // general accepts fixed and scientific notation; from_chars also accepts "inf" and "nan".
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // from_chars reports overflow and underflow alike as out of range, so the value is read again at
  // long double width to tell them apart.
  if (ec == std::errc::result_out_of_range) {
    // Trailing characters win over range: "1e400x" is a syntax error, not a range error.
    if (ptr != body.data() + body.size()) return Syntax(s);
    // Only overflow is a range error; a value too small to represent becomes zero.
    const long double wide = std::strtold(std::string(body).c_str(), nullptr);
    // "1e400" as float64 gives Range; "1e-400" gives 0, and "-1e-400" gives -0 through signbit.
    if (std::fabs(wide) >= 1.0L) return Range(s);
    return std::signbit(wide) ? -F(0) : F(0);
  }
  // Catches empty digits and trailing text, such as "1.5x" or "inf1".
  if (ec != std::errc() || ptr != body.data() + body.size()) return Syntax(s);
  return v;
}

// Accumulates leading decimal digits into x; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  // kLimit / 10 is checked before multiplying so x never wraps. Exactly 2^63 is allowed, so
  // "9223372036854775808" passes; one more is rejected. On failure s is left unconsumed.
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits after the point as an integer and its scale; digits past the precision are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  // ".25" gives x = 25 and scale = 100, that is 25/100. All digits are consumed even after
  // precision runs out, so a very long fraction still leaves the unit next in s.
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    // This stricter bound keeps x below 2^63 and stops scaling at the digit where the fraction
    // would lose precision; later digits are skipped and do not count in scale.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Matching is exact and case-sensitive: "MS" and "sec" are unknown. "us" and both micro-sign
// spellings mean 1000 ns.
std::optional<std::uint64_t> UnitNanos(std::string_view u) {
  static const std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, n] : kUnits) {
    if (name == u) return n;
  }
  return std::nullopt;
}

// Ports are accepted in the closed range 1 to 65535, so 0 is rejected.
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// Gives messages such as "GRPC_PORT: port 70000 is outside 1-65535".
Error ErrPortOutside(std::string_view variable, std::string_view port) {
  return Error::New(fmt::format("{}: port {} is outside {}-{}", variable, port, kMinPort, kMaxPort));
}

// The port of "[scheme://][user@]host[:port][/path]" as written; empty when none is written
// (or the host is an IPv6 address without brackets).
std::string_view PortOfAddress(std::string_view addr) {
  if (const auto at = addr.find("://"); at != std::string_view::npos) addr.remove_prefix(at + 3);
  addr = addr.substr(0, addr.find('/'));
  if (const auto at = addr.rfind('@'); at != std::string_view::npos) addr.remove_prefix(at + 1);
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    // An unclosed bracket means no port can be told apart.
    if (close == std::string_view::npos) return {};
    addr.remove_prefix(close + 1);
    // "[::1]" alone yields empty, while "[::1]:x" yields "x"; checking that it is digits is the
    // caller's job.
    return addr.empty() || addr.front() != ':' ? std::string_view() : addr.substr(1);
  }
  const auto colon = addr.find(':');
  // Two or more colons without brackets are taken as a bare IPv6 address, so "::1" yields empty
  // and not "1".
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return {};
  return addr.substr(colon + 1);
}

}  // namespace

// Only these exact spellings count; "yes", "tRuE" or " true" give a syntax error.
customErrors::Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return Syntax(s);
}

// The result covers -2^31 to 2^31-1. One leading sign is allowed, and a sign alone is a syntax
// error.
customErrors::Result<int> ParseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Syntax(s);
  // A magnitude of 2^31 is valid only when negative: "-2147483648" parses and "2147483648" is a
  // range error.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 31;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : body) {
    if (c < '0' || c > '9') return Syntax(s);
    // After overflow the loop keeps checking characters, so "99999999999x" reports a syntax error,
    // not a range error.
    if (!overflow) {
      // v is at most 2^31 before this step, so v * 10 + 9 cannot wrap a uint64.
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      overflow = v > kMaxMagnitude;
    }
  }
  if (overflow || (!neg && v == kMaxMagnitude)) return Range(s);
  // Negating through int64 keeps -2^31 exact before the narrowing to int.
  return neg ? static_cast<int>(-static_cast<std::int64_t>(v)) : static_cast<int>(v);
}

customErrors::Result<float> ParseFloat32(std::string_view s) { return ParseFloat<float>(s); }
customErrors::Result<double> ParseFloat64(std::string_view s) { return ParseFloat<double>(s); }

// Splits at every comma with no trimming and keeps empty items: "a,,b" gives {"a","","b"}, "a,"
// gives {"a",""} and "" gives {""}, so the result always has at least one item.
std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Sums number-and-unit segments under one leading sign: "1h30m" is 5400e9 ns and "-1.5s" is
// -1500e6 ns.
customErrors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [orig] { return Error::New(fmt::format("invalid duration \"{}\"", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit; "-0" and "+0" land here too, and "0s" goes through the loop.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto isNum = [](char c) { return c == '.' || (c >= '0' && c <= '9'); };

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each segment must start with a digit or '.', so "h1" and "1h-2m" are invalid.
    if (!isNum(s[0])) return invalid();
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    const size_t before = s.size();
    if (!LeadingInt(s, v)) return invalid();
    // pre and post record whether digits came before or after the point, so "1.s" and ".5s" are
    // valid while ".s" is not.
    const bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && !isNum(s[i])) ++i;
    // Digits with nothing after them, as in "10", fail here.
    if (i == 0) return Error::New(fmt::format("missing unit in duration \"{}\"", orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const auto unit = UnitNanos(u);
    if (!unit) return Error::New(fmt::format("unknown unit \"{}\" in duration \"{}\"", u, orig));

    // The check runs before multiplying so v never wraps; v * unit may equal 2^63 but not exceed
    // it.
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // The fraction is scaled in double and truncated: "1.5h" gives v = 1 * 3600e9, f = 5 and
      // scale = 10, adding 5 * 360e9 = 1800e9 for 5400e9 ns in total.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();  // checked before the sum, which could wrap
    total += v;
  }
  // total is at most 2^63 here, so "-9223372036854775808ns" gives the minimum duration.
  if (neg) {
    // -2^63 is representable; negate in unsigned space to avoid overflow.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  // The positive end is one less: "9223372036854775808ns" is invalid although its negative form is
  // valid.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// Entries without '=' are skipped. The map sits behind a shared_ptr, so every copy of the returned
// lookup shares one snapshot.
customErrors::Result<Config> NewConfig() {
  // Snapshot: later changes to the environment do not reach this walk.
  auto env = std::make_shared<std::unordered_map<std::string, std::string>>();
  // Guards against a process started with no environment block at all.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env->emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));  // first one wins
  }
  return NewConfig([env](const std::string& name) -> std::optional<std::string> {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  });
}

// Each call makes a fresh ServiceNodeID, so two configs from the same environment differ in that
// field. A UUID failure ends the call before any variable is read.
customErrors::Result<Config> NewConfig(const Lookup& lookup) {
  Config cfg;
  auto id = tools::NewUUID();
  if (!id.ok()) return customErrors::Wrap(id.error(), "generate service node id");
  cfg.ServiceNodeID = std::move(*id);

  for (const Var& v : Vars(cfg)) {
    std::optional<std::string> value = lookup(v.name);
    // A default fills only a variable that is absent, never one set to an empty string.
    if (!value && v.def != nullptr) value = v.def;
    if (!value) {
      if (v.required) {
        // Reached only by a required variable that is absent and has no default; the walk stops at
        // the first such variable.
        return Error::New(fmt::format("env: required environment variable \"{}\" is not set", v.name));
      }
      continue;
    }
    if (value->empty()) continue;  // present but empty: the zero value, not the default
    // Gives messages such as: env: parse error on field "GRPC.Port" (GRPC_PORT) of type "int":
    // followed by the parser's own text.
    if (Error err = Assign(v.target, *value)) {
      return Error::WrapText(err, fmt::format("env: parse error on field \"{}\" ({}) of type \"{}\": {}", v.field,
                                              v.name, TypeName(v.target), err.Text()));
    }
  }

  // Cross-field checks run only after every variable has parsed, so a parse error is always
  // reported before any of these.
  if (cfg.MTUNetworkByte < 500) return Error::New("min mtu size = 500 bytes");
  // The list is empty only when KMS_ADDRESSES is absent or empty, because ParseList always yields
  // at least one item; "," passes as {"", ""}.
  if (cfg.Record.EncryptionEnabled && cfg.KMS.Addresses.empty()) {
    return Error::New("kms addresses are empty: check config or disable encryption");
  }
  // A port outside 1-65535 would not fail where it is used: the listeners take it modulo
  // 65536 (GRPC_PORT 70000 serves on 4464).
  const std::pair<const char*, int> ports[] = {{"GRPC_PORT", cfg.GRPC.Port},
                                               {"PPROF_PORT", cfg.PprofPort},
                                               {"HTTP_PORT", cfg.HttpPort},
                                               {"MIN_INTERNAL_UDP_PORT", cfg.MinInternalUDPPort},
                                               {"MAX_INTERNAL_UDP_PORT", cfg.MaxInternalUDPPort}};
  // The ports are checked in the listed order, and the first one outside the range is the one
  // reported.
  for (const auto& [name, port] : ports) {
    if (port < kMinPort || port > kMaxPort) return ErrPortOutside(name, std::to_string(port));
  }
  // Only a port written entirely in digits is checked: "host:99999" and "host:0" fail, while
  // "host:abc" and "host" pass here.
  if (cfg.ConsulEnabled) {
    const std::string_view port = PortOfAddress(cfg.ConsulAgentHTTPADDR);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
      // Digits too large for int make ParseInt fail, and that is reported as outside the range
      // with the text as written.
      auto n = ParseInt(port);
      if (!n.ok() || *n < kMinPort || *n > kMaxPort) return ErrPortOutside("CONSUL_AGENT_HTTP_ADDR", port);
    }
  }
  // Uploads would wait forever on a semaphore without slots or a rate of zero.
  if (cfg.S3.Enabled && cfg.S3.ConcurrentUploadLimit <= 0) {
    // Zero and negative limits both fail, but only when S3 is enabled; with S3 off, any value is
    // kept.
    return Error::New("s3 max concurrent uploads must be above 0");
  }
  // The negated comparison also rejects NaN, which "nan" can produce, since every comparison with
  // NaN is false.
  if (cfg.S3.Enabled && !(cfg.S3.UploadLimitRateMByteSec > 0)) {
    return Error::New("s3 upload limit rate must be above 0");
  }
  return cfg;
}

// ListenIP mirrors NetAddr only when UseNetInterfaceListeners is set and is left empty otherwise,
// so the flag must already be parsed when this runs.
void SetNetAddr(Config& cfg, std::string addr) {
  cfg.NetAddr = std::move(addr);
  cfg.ListenIP = cfg.UseNetInterfaceListeners ? cfg.NetAddr : std::string();
}

}  // namespace configs
