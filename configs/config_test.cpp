/*
 * Tests the environment-driven configuration loader, mostly through an injected Lookup so each
 * case controls exactly which variables exist, and once through the real process environment.
 * NewConfig is checked for defaults, for the difference between an absent and an empty variable,
 * for parse errors that name the field and the variable, and for the cross-field validation that
 * runs only after every variable has parsed. Separate tests pin down SetNetAddr and the standalone
 * parsers, whose error texts appear word for word inside NewConfig's messages. Only
 * ReadsTheProcessEnvironment touches global state, and it unsets the names it set.
 */
#include "configs/config.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using testing::HasSubstr;

// The required variables that have no default, each with a valid value.
Env Minimal() {
  // CONSUL_TOKEN is present with an empty value, which counts as set. The other values are chosen
  // so every validation passes: ports within 1-65535, S3 and Consul off, and encryption off so an
  // empty KMS list is accepted.
  return {
      {"GRPC_PORT", "50051"},
      {"GW_ADDRESSES", "127.0.0.1:9000"},
      {"GW_USE_TLS", "false"},
      {"NET_INTERFACE_NAME", "lo"},
      {"USE_NET_INTERFACE_LISTENERS", "false"},
      {"PPROF_PORT", "6060"},
      {"HTTP_PORT", "8080"},
      {"MIN_INTERNAL_UDP_PORT", "30000"},
      {"MAX_INTERNAL_UDP_PORT", "31000"},
      {"MAX_PING_TIME", "30000"},
      {"VAD_ATTEMPTS_SET_TRUE", "3"},
      {"VAD_ATTEMPTS_SET_FALSE", "20"},
      {"VAD_THRESHOLD", "0.5"},
      {"TARGET_OPUS_BITRATE", "32000"},
      {"JITTER_DELAY", "0"},
      {"JITTER_ATTEMPTS_REDUCE_LATENCY", "0"},
      {"NETEQ_MAX_PACKETS_IN_BUFFER", "50"},
      {"NETEQ_MAX_DELAY_MS", "500"},
      {"NETEQ_ENABLE_FAST_ACCELERATE", "false"},
      {"NETEQ_ENABLE_MUTED_STATE", "true"},
      {"CONSUL_ENABLED", "false"},
      {"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:8500"},
      {"CONSUL_TOKEN", ""},
      {"CONSUL_SERVICE_GROUP", "mixhall"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "http"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"},
      {"USE_MIC_STATE", "true"},
      {"USE_NOISE_SUPPRESSION_FOR_SIP_TERMINALS", "false"},
  };
}

// Captures a copy of the map, so the returned Lookup stays valid after the caller's map is gone.
configs::Lookup From(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Only an absent key yields nullopt and lets NewConfig fall back to a default; a key mapped to
    // "" is present and is parsed as empty.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Only Minimal is supplied, so every other field shows its default, while GRPC_PORT and
// GW_ADDRESSES show the values from Minimal.
TEST(NewConfig, DefaultsOfUnsetVariables) {
  auto r = configs::NewConfig(From(Minimal()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const configs::Config& c = *r;
  EXPECT_EQ(c.GRPC.Port, 50051);
  EXPECT_EQ(c.GRPC.DefaultTimeoutSec, 5);
  EXPECT_EQ(c.GRPC.DefaultCallRetryCount, 3);
  EXPECT_EQ(c.GRPC.BackoffTimeMs, 100);
  EXPECT_EQ(c.GRPC.KeepAlive.TimeSec, 20);
  EXPECT_EQ(c.GRPC.KeepAlive.TimeoutSec, 10);
  EXPECT_TRUE(c.GRPC.KeepAlive.PermitWithoutStream);
  EXPECT_THAT(c.Gateway.Addresses, testing::ElementsAre("127.0.0.1:9000"));
  EXPECT_TRUE(c.KMS.Addresses.empty());
  EXPECT_EQ(c.S3.SaveAttempts, 3);
  EXPECT_DOUBLE_EQ(c.S3.UploadLimitRateMByteSec, 10);
  EXPECT_EQ(c.S3.ConcurrentUploadLimit, 6);
  EXPECT_EQ(c.Record.MinFileSizeKb, 10);
  EXPECT_EQ(c.Record.MaxPingTimeSec, 30);
  EXPECT_FALSE(c.Record.EncryptionEnabled);
  EXPECT_EQ(c.Record.DirPath, "records");
  EXPECT_EQ(c.SpeechRecord.MaxParallelSpeakers, 3);
  EXPECT_EQ(c.SpeechRecord.MaxWebmTracks, 5000);
  // The default is parsed as a duration, so it equals the 100ms literal, 100,000,000 ns.
  EXPECT_EQ(c.SpeechRecord.MinSegmentSize, 100ms);
  EXPECT_EQ(c.SpeechRecord.DirPath, "speech");
  EXPECT_EQ(c.MTUNetworkByte, 1500);
  EXPECT_EQ(c.NetInterfaceAddrIndex, 0);
  EXPECT_FLOAT_EQ(c.VADthreshold, 0.5f);
  EXPECT_EQ(c.Logging.Encoding, "json");
  EXPECT_EQ(c.Logging.RequestIDFieldName, "x-request-id");
  EXPECT_EQ(c.Logging.Level, "");  // the logger reads empty as info
  EXPECT_EQ(c.ConsulReRegisterTimeSec, 10);
  // The default is true, which is why the empty-value case below expects false rather than the
  // default.
  EXPECT_TRUE(c.IsUseRnnoise);
  EXPECT_EQ(c.ConsulToken, "");
  // NewConfig leaves both address fields empty; only SetNetAddr fills them.
  EXPECT_TRUE(c.NetAddr.empty());
  EXPECT_TRUE(c.ListenIP.empty());
}

// The booleans use different accepted spellings ("1", "T", "True", "TRUE", "0"), so ParseBool is
// also exercised through NewConfig. Encryption is on with non-empty KMS addresses, and S3 is on
// with the default limits, so both cross-field checks pass.
TEST(NewConfig, EveryVariableReachesItsField) {
  Env env = Minimal();
  env.insert({
      {"ZELVO_MIXHALL_VERSION", "v9"},
      {"GRPC_DEFAULT_TIMEOUT_SEC", "7"},
      {"KMS_ADDRESSES", "k1:1,k2:2"},
      {"KMS_USE_TLS", "1"},
      {"KMS_CLIENT_KEY", "/keys/kms.pem"},
      {"S3_ENABLED", "T"},
      {"S3_API_URL", "127.0.0.1:9000"},
      {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", "2.5"},
      {"RECORD_ENCRYPTION_ENABLED", "true"},
      {"SPEECH_RECORD_MIN_SEGMENT_SIZE", "1.5s"},
      {"SPEECH_RECORD_WRITE_WEBM", "True"},
      {"LOG_WRITE_TO_FILE_IS_ENABLED", "TRUE"},
      {"LOG_WRITE_TO_FILE_PATH", "/tmp/x.log"},
      {"LOG_APPLICATION_NAME", "mixhall"},
      {"LOG_LEVEL", "WARN"},
      {"CONSUL_LOGICAL_DATACENTER", "dc1"},
      {"IS_USE_RNNOISE", "0"},
      {"ORGANIZATION", "org"},
  });
  auto r = configs::NewConfig(From(env));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const configs::Config& c = *r;
  EXPECT_EQ(c.ServiceVersion, "v9");
  EXPECT_EQ(c.GRPC.DefaultTimeoutSec, 7);
  EXPECT_THAT(c.KMS.Addresses, testing::ElementsAre("k1:1", "k2:2"));
  EXPECT_TRUE(c.KMS.UseTLS);
  EXPECT_EQ(c.KMS.ClientKey, "/keys/kms.pem");
  EXPECT_TRUE(c.S3.Enabled);
  EXPECT_DOUBLE_EQ(c.S3.UploadLimitRateMByteSec, 2.5);
  EXPECT_TRUE(c.Record.EncryptionEnabled);
  // "1.5s" is one second plus half a second: 1,500,000,000 ns.
  EXPECT_EQ(c.SpeechRecord.MinSegmentSize, 1500ms);
  EXPECT_TRUE(c.SpeechRecord.WriteWEBM);
  EXPECT_TRUE(c.Logging.WriteToFile.IsEnabled);
  EXPECT_EQ(c.Logging.WriteToFile.Path, "/tmp/x.log");
  EXPECT_EQ(c.Logging.ApplicationName, "mixhall");
  // The level is stored as given; upper case is kept.
  EXPECT_EQ(c.Logging.Level, "WARN");
  EXPECT_EQ(c.LogicalDatacenter, "dc1");
  // "0" parses as false and overrides the true default.
  EXPECT_FALSE(c.IsUseRnnoise);
  EXPECT_EQ(c.Organization, "org");
}

// Each case edits the minimal environment (an empty value in `set` sets the variable to "";
// names in `unset` are removed) and expects success or an exact error text.
TEST(NewConfig, PresenceDefaultsEmptyValuesAndValidation) {
  struct Case {
    const char* name;
    Env set;
    std::vector<std::string> unset;
    // An exact error text; an empty string means the case must succeed.
    std::string wantErr;  // empty: success
    // Runs only on success; it may be null when success is all that is checked.
    std::function<void(const configs::Config&)> check;
  };
  // Points worth knowing: an empty value parses as zero, false or "" instead of taking the
  // default. A lone comma passes the encryption check because it yields two empty addresses. Parse
  // errors win over validation, and MTU is checked before encryption. The Consul agent port is
  // checked only when Consul is on and is found in host:port, URL and bracketed IPv6 forms; an
  // address without a port passes. A NaN upload rate is refused with the same message as zero.
  const Case cases[] = {
      {"empty value does not get the default", {{"GRPC_DEFAULT_TIMEOUT_SEC", ""}}, {}, "",
       [](const configs::Config& c) { EXPECT_EQ(c.GRPC.DefaultTimeoutSec, 0); }},
      {"empty value of a default-true bool is false", {{"IS_USE_RNNOISE", ""}, {"LOG_ENCODING", ""}}, {}, "",
       [](const configs::Config& c) {
         EXPECT_FALSE(c.IsUseRnnoise);
         EXPECT_EQ(c.Logging.Encoding, "");
       }},
      {"required with default is never missing",
       {},
       {"GRPC_KEEP_ALIVE_TIME_SEC", "GRPC_KEEP_ALIVE_TIMEOUT_SEC", "GRPC_KEEP_ALIVE_PERMIT_WITHOUT_STREAM"},
       "",
       [](const configs::Config& c) { EXPECT_EQ(c.GRPC.KeepAlive.TimeSec, 20); }},
      {"empty required list passes and is empty", {{"GW_ADDRESSES", ""}}, {}, "",
       [](const configs::Config& c) { EXPECT_TRUE(c.Gateway.Addresses.empty()); }},
      {"list elements keep blanks and empties", {{"GW_ADDRESSES", "a, b,,c"}}, {}, "",
       [](const configs::Config& c) { EXPECT_THAT(c.Gateway.Addresses, testing::ElementsAre("a", " b", "", "c")); }},
      {"missing required names its variable", {}, {"NET_INTERFACE_NAME"},
       "env: required environment variable \"NET_INTERFACE_NAME\" is not set", nullptr},
      {"jitter delay is required though unused", {}, {"JITTER_DELAY"},
       "env: required environment variable \"JITTER_DELAY\" is not set", nullptr},
      {"jitter delay must parse", {{"JITTER_DELAY", "x"}}, {},
       "env: parse error on field \"JitterBufferDelay\" (JITTER_DELAY) of type \"int\": parsing \"x\": invalid syntax",
       nullptr},
      {"first failure in field order wins", {{"GRPC_PORT", "0x50"}}, {"CONSUL_TOKEN"},
       "env: parse error on field \"GRPC.Port\" (GRPC_PORT) of type \"int\": parsing \"0x50\": invalid syntax",
       nullptr},
      {"int above the 32-bit range", {{"GRPC_PORT", "2147483648"}}, {},
       "env: parse error on field \"GRPC.Port\" (GRPC_PORT) of type \"int\": parsing \"2147483648\": value out of "
       "range",
       nullptr},
      {"bad bool", {{"USE_MIC_STATE", "yes"}}, {},
       "env: parse error on field \"UseMicState\" (USE_MIC_STATE) of type \"bool\": parsing \"yes\": invalid syntax",
       nullptr},
      {"bad duration", {{"SPEECH_RECORD_MIN_SEGMENT_SIZE", "100"}}, {},
       "env: parse error on field \"SpeechRecord.MinSegmentSize\" (SPEECH_RECORD_MIN_SEGMENT_SIZE) of type "
       "\"duration\": missing unit in duration \"100\"",
       nullptr},
      {"bad float", {{"VAD_THRESHOLD", "0,5"}}, {},
       "env: parse error on field \"VADthreshold\" (VAD_THRESHOLD) of type \"float32\": parsing \"0,5\": invalid "
       "syntax",
       nullptr},
      {"mtu 500 accepted", {{"MTU_NETWORK_BYTE", "500"}}, {}, "",
       [](const configs::Config& c) { EXPECT_EQ(c.MTUNetworkByte, 500); }},
      {"mtu 499 refused", {{"MTU_NETWORK_BYTE", "499"}}, {}, "min mtu size = 500 bytes", nullptr},
      {"empty mtu is zero and refused", {{"MTU_NETWORK_BYTE", ""}}, {}, "min mtu size = 500 bytes", nullptr},
      {"encryption without kms addresses", {{"RECORD_ENCRYPTION_ENABLED", "true"}}, {},
       "kms addresses are empty: check config or disable encryption", nullptr},
      {"encryption with empty kms addresses", {{"RECORD_ENCRYPTION_ENABLED", "true"}, {"KMS_ADDRESSES", ""}}, {},
       "kms addresses are empty: check config or disable encryption", nullptr},
      {"encryption with a lone comma passes", {{"RECORD_ENCRYPTION_ENABLED", "true"}, {"KMS_ADDRESSES", ","}}, {},
       "", [](const configs::Config& c) { EXPECT_THAT(c.KMS.Addresses, testing::ElementsAre("", "")); }},
      {"mtu is checked before encryption", {{"MTU_NETWORK_BYTE", "1"}, {"RECORD_ENCRYPTION_ENABLED", "1"}}, {},
       "min mtu size = 500 bytes", nullptr},
      {"store on with no upload slots", {{"S3_ENABLED", "true"}, {"S3_MAX_CONCURRENT_UPLOADS", "0"}}, {},
       "s3 max concurrent uploads must be above 0", nullptr},
      {"store on with negative upload slots", {{"S3_ENABLED", "true"}, {"S3_MAX_CONCURRENT_UPLOADS", "-2"}}, {},
       "s3 max concurrent uploads must be above 0", nullptr},
      {"store on with a zero upload rate", {{"S3_ENABLED", "true"}, {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", "0"}}, {},
       "s3 upload limit rate must be above 0", nullptr},
      {"store on with an empty upload rate", {{"S3_ENABLED", "true"}, {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", ""}}, {},
       "s3 upload limit rate must be above 0", nullptr},
      {"store on with a NaN upload rate", {{"S3_ENABLED", "true"}, {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", "NaN"}}, {},
       "s3 upload limit rate must be above 0", nullptr},
      {"store on with the default limits", {{"S3_ENABLED", "true"}}, {}, "",
       [](const configs::Config& c) { EXPECT_EQ(c.S3.ConcurrentUploadLimit, 6); }},
      {"store off: the limits are not used", {{"S3_MAX_CONCURRENT_UPLOADS", "0"}, {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", "0"}},
       {}, "", nullptr},
      // Ports the listeners would take modulo 65536 (70000 is 4464).
      {"grpc port above 65535", {{"GRPC_PORT", "70000"}}, {}, "GRPC_PORT: port 70000 is outside 1-65535", nullptr},
      {"grpc port 0", {{"GRPC_PORT", "0"}}, {}, "GRPC_PORT: port 0 is outside 1-65535", nullptr},
      {"empty grpc port is zero and refused", {{"GRPC_PORT", ""}}, {}, "GRPC_PORT: port 0 is outside 1-65535",
       nullptr},
      {"http port above 65535", {{"HTTP_PORT", "65536"}}, {}, "HTTP_PORT: port 65536 is outside 1-65535", nullptr},
      {"negative debug port", {{"PPROF_PORT", "-6060"}}, {}, "PPROF_PORT: port -6060 is outside 1-65535", nullptr},
      {"udp range start above 65535", {{"MIN_INTERNAL_UDP_PORT", "100000"}, {"MAX_INTERNAL_UDP_PORT", "100010"}}, {},
       "MIN_INTERNAL_UDP_PORT: port 100000 is outside 1-65535", nullptr},
      {"udp range end above 65535", {{"MAX_INTERNAL_UDP_PORT", "65600"}}, {},
       "MAX_INTERNAL_UDP_PORT: port 65600 is outside 1-65535", nullptr},
      {"ports at both ends accepted",
       {{"GRPC_PORT", "1"}, {"HTTP_PORT", "65535"}, {"MIN_INTERNAL_UDP_PORT", "1"}, {"MAX_INTERNAL_UDP_PORT", "65535"}},
       {}, "", nullptr},
      {"consul agent port above 65535", {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:85000"}},
       {}, "CONSUL_AGENT_HTTP_ADDR: port 85000 is outside 1-65535", nullptr},
      {"consul agent url port 0",
       {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "https://consul.local:0/"}}, {},
       "CONSUL_AGENT_HTTP_ADDR: port 0 is outside 1-65535", nullptr},
      {"consul agent bracketed ipv6 port above 65535",
       {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "[::1]:99999"}}, {},
       "CONSUL_AGENT_HTTP_ADDR: port 99999 is outside 1-65535", nullptr},
      {"consul agent port far above the int range",
       {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "http://agent:99999999999"}}, {},
       "CONSUL_AGENT_HTTP_ADDR: port 99999999999 is outside 1-65535", nullptr},
      {"consul agent url with a bracketed address and its port",
       {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "http://[::1]:8500/"}}, {}, "", nullptr},
      {"consul agent address without a port", {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "consul.local"}},
       {}, "", nullptr},
      {"consul off: its address is not used", {{"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:85000"}}, {}, "", nullptr},
      {"parse failure before validation", {{"MTU_NETWORK_BYTE", "1"}, {"ORGANIZATION", "x"}, {"USE_MIC_STATE", "2"}},
       {}, "env: parse error on field \"UseMicState\" (USE_MIC_STATE) of type \"bool\": parsing \"2\": invalid syntax",
       nullptr},
  };
  // SCOPED_TRACE labels every failure with the case name, because all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = Minimal();
    // Assignment overwrites a Minimal value or adds a new variable; an empty value leaves the
    // variable present but empty rather than removing it.
    for (const auto& [k, v] : c.set) env[k] = v;
    // Removal runs after the edits, so a name in both lists ends up absent.
    for (const auto& k : c.unset) env.erase(k);
    auto r = configs::NewConfig(From(env));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.ok());
      // The full text is compared, so the wording of NewConfig's errors is part of what these
      // tests hold fixed. Presence and parse errors start with "env:", port errors start with the
      // variable name, and the other validation messages stand alone.
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
}

// GRPC_PORT is reported because the fields before GRPC.Port are optional or are not read from the
// environment, and the first failure in field order is the one returned.
TEST(NewConfig, EmptyEnvironmentNamesTheFirstRequiredVariable) {
  auto r = configs::NewConfig(From({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "env: required environment variable \"GRPC_PORT\" is not set");
}

TEST(NewConfig, ServiceNodeIDIsAFreshVersion4UUID) {
  // Lower-case hex with the version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = configs::NewConfig(From(Minimal()));
  auto b = configs::NewConfig(From(Minimal()));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(a->ServiceNodeID, uuid4)) << a->ServiceNodeID;
  EXPECT_TRUE(std::regex_match(b->ServiceNodeID, uuid4)) << b->ServiceNodeID;
  // Two calls in the same process give different IDs, so the ID is generated on each call.
  EXPECT_NE(a->ServiceNodeID, b->ServiceNodeID);
}

// The only test that uses the real environment; setenv with overwrite 1 replaces any existing
// value.
TEST(NewConfig, ReadsTheProcessEnvironment) {
  for (const auto& [k, v] : Minimal()) setenv(k.c_str(), v.c_str(), 1);
  // Overrides Minimal's 50051 so the assertion can tell that the value was read from the process
  // environment.
  setenv("GRPC_PORT", "4242", 1);
  auto r = configs::NewConfig();
  // Unsetting happens before any ASSERT, so a failing test does not leave the variables behind for
  // later tests. Names set before the test began are removed, not restored.
  for (const auto& [k, v] : Minimal()) unsetenv(k.c_str());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->GRPC.Port, 4242);
  EXPECT_EQ(r->ConsulToken, "");  // present but empty
}

// The shipped local configuration must start on this machine alone: it parses, and leaves off
// everything that needs an outside service.
TEST(LocalEnv, IsACompleteConfigurationWithOutsideServicesOff) {
  // MIXHALL_LOCAL_ENV supplies the file's path; the test fails if the file cannot be opened.
  std::ifstream in(MIXHALL_LOCAL_ENV);
  ASSERT_TRUE(in) << MIXHALL_LOCAL_ENV;
  Env env;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are skipped. Nothing is trimmed or unquoted, so a
    // value is taken literally.
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the first '=' lets a value itself contain '='.
    const size_t eq = line.find('=');
    // Any other line without '=' fails the test.
    ASSERT_NE(eq, std::string::npos) << line;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto r = configs::NewConfig(From(env));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->S3.Enabled);
  EXPECT_FALSE(r->ConsulEnabled);
  EXPECT_FALSE(r->Record.EncryptionEnabled);
  EXPECT_TRUE(r->KMS.Addresses.empty());
  EXPECT_EQ(r->NetInterfaceName, "lo");
  // The order of the UDP range is asserted here directly; none of the NewConfig cases above checks
  // it.
  EXPECT_LT(r->MinInternalUDPPort, r->MaxInternalUDPPort);
}

// ListenIP depends on UseNetInterfaceListeners at the moment of the call, so the flag must be set
// before SetNetAddr is called. Setting it afterwards leaves ListenIP empty.
TEST(SetNetAddr, ListenIPOnlyWhenBindingToTheInterface) {
  configs::Config c;
  configs::SetNetAddr(c, "10.0.0.5");
  EXPECT_EQ(c.NetAddr, "10.0.0.5");
  EXPECT_EQ(c.ListenIP, "");
  c.UseNetInterfaceListeners = true;
  // IPv6 text is stored as given, without brackets.
  configs::SetNetAddr(c, "fe80::1");
  EXPECT_EQ(c.ListenIP, "fe80::1");
}

// Six spellings are accepted for each value. Mixed case such as "tRUE", surrounding spaces,
// prefixes and other words are all refused.
TEST(ParseBool, ExactlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = configs::ParseBool(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = configs::ParseBool(f);
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_FALSE(*r) << f;
  }
  for (const char* bad : {"tRUE", "yes", "on", " true", "true ", "2", "tr"}) {
    EXPECT_FALSE(configs::ParseBool(bad).ok()) << bad;
  }
}

// Accepts an optional single sign and leading zeros. Refuses hex, underscores, decimals, spaces, a
// lone sign and doubled signs, and limits values to -2^31..2^31-1.
TEST(ParseInt, DecimalWithinThe32BitRange) {
  struct Case {
    const char* in;
    bool ok;
    int want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"+7", true, 7},
      {"-7", true, -7},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"0x50", false, 0},
      {"1_000", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = configs::ParseInt(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// A leading dot, a trailing dot and an exponent are accepted. An empty string, a comma decimal
// point, spaces, trailing text and doubled signs are refused. Overflow such as 1e999 is an error.
TEST(ParseFloat, DecimalNumbers) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  const Case cases[] = {
      {"0.5", true, 0.5}, {"+0.5", true, 0.5}, {"-2", true, -2},  {".25", true, 0.25}, {"1e3", true, 1000},
      {"10", true, 10},   {"5.", true, 5},     {"", false, 0},    {"0,5", false, 0},   {" 1", false, 0},
      {"1x", false, 0},   {"+-1", false, 0},   {"--1", false, 0}, {"1e999", false, 0},
  };
  for (const auto& c : cases) {
    auto d = configs::ParseFloat64(c.in);
    ASSERT_EQ(d.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*d, c.want) << c.in;
    }
  }
  auto f = configs::ParseFloat32("0.1");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, 0.1f);
  // 1e39 exceeds the largest single-precision value, about 3.4e38, so it is refused even though a
  // double could hold it.
  EXPECT_FALSE(configs::ParseFloat32("1e39").ok());  // beyond single precision
  // Underflow is no error: the value becomes zero.
  ASSERT_TRUE(configs::ParseFloat32("1e-50").ok());
  EXPECT_EQ(*configs::ParseFloat32("1e-50"), 0.0f);
  ASSERT_TRUE(configs::ParseFloat64("-1e-400").ok());
  // The comparison with 0.0 also matches -0.0, so the sign of the underflowed zero is not checked.
  EXPECT_EQ(*configs::ParseFloat64("-1e-400"), 0.0);
}

// n commas always give n+1 elements, and empty elements and spaces are kept.
TEST(ParseList, SplitsAtEveryCommaWithoutTrimming) {
  EXPECT_THAT(configs::ParseList("a"), testing::ElementsAre("a"));
  EXPECT_THAT(configs::ParseList(","), testing::ElementsAre("", ""));
  EXPECT_THAT(configs::ParseList("a, b"), testing::ElementsAre("a", " b"));
  EXPECT_THAT(configs::ParseList("a,,b,"), testing::ElementsAre("a", "", "b", ""));
}

// The sign applies to the whole sequence and the terms are summed, so "-1.5h" is -90 minutes.
// Fractions finer than a nanosecond are dropped: 1.0000000001s gives exactly 1s. The full int64
// nanosecond range is accepted, including INT64_MIN when written with a minus sign.
TEST(ParseDuration, UnitSequences) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  };
  const Case ok[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"100ms", 100ms},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"3ns", 3ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.000000001s", 1000000001ns},
      {"1.0000000001s", 1s},  // beyond nanosecond precision
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& c : ok) {
    auto r = configs::ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    // Comparing raw counts makes any mismatch print as plain nanosecond numbers.
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // Out-of-range input is reported as "invalid duration". For example, 3000000h is 1.08e19 ns,
  // above the int64 maximum of about 9.22e18. With the sign applied to the whole sum,
  // "-9223372036854775808ns1ns" has a magnitude of 2^63+1, one more than INT64_MIN allows. A bare
  // "1" or a trailing number without a unit is reported as a missing unit.
  const Bad bad[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"1", "missing unit in duration \"1\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1.5.5s", "missing unit in duration \"1.5.5s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      // Each term fits, their sum does not: it must not wrap around.
      {"9223372036854775808ns9223372036854775808ns",
       "invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns9223372036854775808ns5s",
       "invalid duration \"-9223372036854775808ns9223372036854775808ns5s\""},
      {"-9223372036854775808ns1ns", "invalid duration \"-9223372036854775808ns1ns\""},
  };
  for (const auto& c : bad) {
    auto r = configs::ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // Exact texts are compared because NewConfig embeds them in its "SpeechRecord.MinSegmentSize"
    // parse errors.
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
