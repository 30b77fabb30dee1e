// The server binary as operators run it: exit statuses and messages of start-up, the -env
// file, and the shutdown on termination signals with live events and Consul.
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/mixhall/process_testkit.h"
#include "internal/app/debug_server_testkit.h"
#include "internal/pkg/grpcServer/grpcServer.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "internal/pkg/mixhall/fake_controller.h"
#include "internal/pkg/mixhall/fake_sfu.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "pkg/s3/store_testkit.h"
#include "pkg/tools/tcp_port_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "tools/pkg/consul/fake_agent_testkit.h"
#include "tools/pkg/grpc/grpcclient/cert_testkit.h"
#include "tools/pkg/grpc/grpcclient/connection.h"
#include "tools/pkg/httpserver/hostile_clients_testkit.h"
#include "tools/pkg/portgetter/port_run_testkit.h"

namespace {

using mixhall::testkit::Env;
using mixhall::testkit::FreeTCPPort;
using mixhall::testkit::Process;

// The local configuration on ports of this test, JSON log lines.
struct Launchpad : mixhall::testkit::Launchpad {
  Launchpad() : mixhall::testkit::Launchpad("mixhall-binary", MIXHALL_BINARY, MIXHALL_LOCAL_ENV) {}
};

// The plain process log's date and time prefix.
const std::regex kPlainPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Binary, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
    std::string stdoutHas;
  };
  const Case cases[] = {
      {"unknown option", {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of ", ""},
      {"help", {"-h"}, 0, "  -env string\n    \tenv for use\n", ""},
      {"long help", {"--help"}, 0, "  -env string\n", ""},
      {"option without its value", {"-env"}, 2, "flag needs an argument: -env", ""},
      {"missing -env file", {"-env", "/nonexistent/mixhall.env"}, 255, "",
       "env is used /nonexistent/mixhall.env\nenv parse err open /nonexistent/mixhall.env: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Launchpad s;
    auto p = s.Run(c.args);
    ASSERT_TRUE(p->Started());
    EXPECT_EQ(p->Wait(), c.status) << c.name << "\n" << p->Stderr();
    EXPECT_NE(p->Stderr().find(c.stderrHas), std::string::npos) << c.name << "\n" << p->Stderr();
    EXPECT_NE(p->Stdout().find(c.stdoutHas), std::string::npos) << c.name << "\n" << p->Stdout();
  }
}

TEST(Binary, BadEnvFileEndsBeforeTheConfiguration) {
  Launchpad s;
  const auto path = (s.dir / "bad.env").string();
  std::ofstream(path) << "GRPC_PORT=1\nthis line has no equals sign\n";
  s.env.erase("GRPC_PORT");  // the configuration would fail on it, were it read
  auto p = s.Run({"-env", path});
  EXPECT_EQ(p->Wait(), 255);
  EXPECT_NE(p->Stdout().find("env parse err " + path + ": line 2: "), std::string::npos) << p->Stdout();
  EXPECT_EQ(p->Stderr().find("Config error"), std::string::npos);
}

// Malformed -env files as people write them, each with a marker secret: the load fails (255,
// "env parse err" naming the file and the line) and the marker shows in no output.
TEST(Binary, MalformedEnvFilesKeepTheirSecrets) {
  const std::string marker = "mk7s3cr3tvalue";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "env parse err <file>: "
  };
  const Case cases[] = {
      {"byte-order mark before the first line", "\xEF\xBB\xBF" "S3_SECRET_KEY=" + marker + "\n",
       "line 1: invalid variable name (the file begins with a byte-order mark)"},
      {"text after the closing quote", "GRPC_PORT=1\nS3_SECRET_KEY=\"abc\" " + marker + "\n",
       "line 2: unexpected text after the closing quote of S3_SECRET_KEY"},
      {"a key pasted over two lines, unquoted", "CONSUL_TOKEN=first-half\n" + marker + "/second-half\n",
       "line 2: expected \"=\" after the variable name"},
      {"a continuation line that starts with a sign", "S3_ACCESS_KEY=x\n+" + marker + "\n",
       "line 2: invalid variable name"},
      {"unterminated quote", "S3_SECRET_KEY='" + marker + "\nORGANIZATION=x\n",
       "line 1: unterminated quoted value of S3_SECRET_KEY"},
      {"NUL byte inside the value", "S3_SECRET_KEY=" + marker + std::string(1, '\0') + "tail\n",
       "line 1: NUL byte in the value of S3_SECRET_KEY"},
  };
  for (const Case& c : cases) {
    Launchpad s;
    s.env.erase("GRPC_PORT");  // a file loaded by mistake ends at the configuration, not in a server
    const auto path = (s.dir / "mixhall.env").string();
    std::ofstream(path, std::ios::binary) << c.text;
    auto p = s.Run({"-env", path});
    EXPECT_EQ(p->Wait(), 255) << c.name << "\n" << p->Stdout() << p->Stderr();
    EXPECT_EQ(p->Stdout(), "env is used " + path + "\nenv parse err " + path + ": " + c.error + "\n") << c.name;
    EXPECT_EQ((p->Stdout() + p->Stderr()).find(marker), std::string::npos) << c.name;
  }
}

// A -env that names something other than a readable file is a failed load, not an empty file.
TEST(Binary, UnreadableEnvFileIsAFailedLoad) {
  Launchpad s;
  s.env.erase("GRPC_PORT");
  const auto dir = s.dir.Path().string();
  auto p = s.Run({"-env", dir});
  EXPECT_EQ(p->Wait(), 255) << p->Stderr();
  EXPECT_NE(p->Stdout().find("env parse err read " + dir + ": is a directory\n"), std::string::npos) << p->Stdout();
  if (::geteuid() == 0) return;  // root reads a file without permissions all the same
  const auto locked = (s.dir / "locked.env").string();
  std::ofstream(locked) << "ORGANIZATION=x\n";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  auto q = s.Run({"-env", locked});
  EXPECT_EQ(q->Wait(), 255) << q->Stderr();
  EXPECT_NE(q->Stdout().find("env parse err open " + locked + ": permission denied\n"), std::string::npos)
      << q->Stdout();
}

TEST(Binary, RefusedStartUps) {
  struct Case {
    const char* name;
    Env set;
    std::string message;  // after the plain log's date and time
  };
  const Case cases[] = {
      {"mtu below 500", {{"MTU_NETWORK_BYTE", "499"}}, "Config error: min mtu size = 500 bytes"},
      {"grpc port the listener would wrap", {{"GRPC_PORT", "70000"}},
       "Config error: GRPC_PORT: port 70000 is outside 1-65535"},
      {"encryption without key management", {{"RECORD_ENCRYPTION_ENABLED", "true"}},
       "Config error: kms addresses are empty: check config or disable encryption"},
      {"no upload slots", {{"S3_ENABLED", "true"}, {"S3_MAX_CONCURRENT_UPLOADS", "0"}},
       "Config error: s3 max concurrent uploads must be above 0"},
      {"no upload rate", {{"S3_ENABLED", "true"}, {"S3_UPLOAD_LIMIT_RATE_MBYTE_SEC", "-1"}},
       "Config error: s3 upload limit rate must be above 0"},
      {"missing interface", {{"NET_INTERFACE_NAME", "nosuch0"}}, "no ipv4 found on nosuch0 interface"},
      {"address index outside the interface's list", {{"NET_INTERFACE_ADDR_INDEX", "1000"}},
       "address index 1000 is outside the"},
      {"bad log level", {{"LOG_LEVEL", "verbose"}},
       "app - Run - can't start logger: [logger] failed to parse log level: "},
      {"object store where nothing listens",
       {{"S3_ENABLED", "true"}, {"S3_API_URL", "127.0.0.1:1"}, {"S3_BUCKET_NAME", "records"}},
       "app - Run - can't connect to s3: s3: HEAD http://127.0.0.1:1/records: Couldn't connect to server"},
      {"records-service client without its certificate",
       {{"GW_USE_TLS", "true"}, {"GW_CLIENT_CERT", "/nonexistent/client.pem"}, {"GW_CLIENT_KEY", "/nonexistent/key.pem"}},
       "app - Run - can't init quillet grpc client: create grpc connection: make tls creds: load cert and key file: "
       "open /nonexistent/client.pem: No such file or directory"},
      {"key-management client without its certificate",
       {{"KMS_ADDRESSES", "127.0.0.1:1"}, {"KMS_USE_TLS", "true"}, {"KMS_CLIENT_CERT", "/nonexistent/kms.pem"}},
       "app - Run - can't init kms grpc client: create grpc connection: make tls creds: load cert and key file: "
       "open /nonexistent/kms.pem: No such file or directory"},
      {"consul agent unreachable",
       {{"CONSUL_ENABLED", "true"}, {"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:" + std::to_string(FreeTCPPort())}},
       "app - Run - can't init consul: "},
  };
  for (const Case& c : cases) {
    Launchpad s;
    for (const auto& [k, v] : c.set) s.env[k] = v;
    auto p = s.Run();
    EXPECT_EQ(p->Wait(), 1) << c.name << "\n" << p->Stderr();
    const std::string err = p->Stderr();
    const auto at = err.find(c.message);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << err;
    ASSERT_GE(at, 20u) << c.name;
    EXPECT_TRUE(std::regex_match(err.substr(at - 20, 20), kPlainPrefix)) << c.name << "\n" << err;
  }
}

TEST(Binary, TakenHttpPortEndsTheProcessWithAFatalLine) {
  Launchpad s;
  httplib::Server other;  // another process's server on the port
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  s.env["HTTP_PORT"] = std::to_string(port);
  auto p = s.Run();
  EXPECT_EQ(p->Wait(), 1) << p->Stderr();
  EXPECT_NE(p->Stderr().find("\"level\":\"fatal\""), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("failed to start http server: listen tcp 127.0.0.1:" + std::to_string(port) +
                             ": bind: address already in use"),
            std::string::npos)
      << p->Stderr();
}

TEST(Binary, GrpcPortHeldByASharingListenerIsRefused) {
  Launchpad s;
  tools::testkit::TCPListener other(/*reusePort=*/true);
  s.env["GRPC_PORT"] = std::to_string(other.Port());
  auto p = s.Run();
  EXPECT_EQ(p->Wait(), 1) << p->Stderr();
  EXPECT_NE(p->Stderr().find("app - Run - can't init grpc server: listen tcp 127.0.0.1:" + s.env["GRPC_PORT"]),
            std::string::npos)
      << p->Stderr();
}

TEST(Binary, TakenDebugPortCostsOnlyTheDebugServer) {
  Launchpad s;
  httplib::Server other;
  const int port = other.bind_to_any_port("127.0.0.1");
  s.env["PPROF_PORT"] = std::to_string(port);
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  EXPECT_TRUE(tools::testkit::Eventually([&] { return p->Stderr().find("error start pprof") != std::string::npos; }));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Binary, EnvFileDoesNotOverrideTheEnvironment) {
  Launchpad s;
  const auto path = (s.dir / "override.env").string();
  std::ofstream(path) << "GRPC_PORT=1\nORGANIZATION=from-file\n";
  s.env.erase("ORGANIZATION");
  auto p = s.Run({"-env", path});
  ASSERT_TRUE(p->WaitForStderr("Start serve at 127.0.0.1:" + s.env["GRPC_PORT"])) << p->Stderr();
  EXPECT_NE(p->Stdout().find("env is used " + path + "\nservice version: local\n"), std::string::npos);
  httplib::Client http("127.0.0.1", std::stoi(s.env["HTTP_PORT"]));
  EXPECT_TRUE(tools::testkit::Eventually([&] {
    auto r = http.Get("/api/v1/health");
    return r && r->status == 200;
  }));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(Binary, DebugServerPathsShowNoSecrets) {
  Launchpad s;
  s.env["CONSUL_TOKEN"] = "consul-secret-token-x1";
  s.env["S3_SECRET_KEY"] = "s3-secret-key-x2";
  s.env["S3_ACCESS_KEY"] = "s3-access-key-x3";
  // Both peer-service clients on TLS with client keys the server loads at start: neither a
  // key's path nor any line of its PEM may show.
  grpcclient::testkit::TestCA ca(s.dir.Path(), "debug-ca");
  const auto gw = ca.Issue("gw-client", "gw-client", {"localhost"}, {"127.0.0.1"});
  const auto kms = ca.Issue("kms-client", "kms-client", {"localhost"}, {"127.0.0.1"});
  for (const auto& [k, v] : Env{{"GW_USE_TLS", "true"},
                                {"GW_CA_CERT", ca.CertFile().string()},
                                {"GW_CLIENT_CERT", gw.Cert.string()},
                                {"GW_CLIENT_KEY", gw.Key.string()},
                                {"KMS_ADDRESSES", "127.0.0.1:" + std::to_string(FreeTCPPort())},
                                {"KMS_USE_TLS", "true"},
                                {"KMS_CA_CERT", ca.CertFile().string()},
                                {"KMS_CLIENT_CERT", kms.Cert.string()},
                                {"KMS_CLIENT_KEY", kms.Key.string()}})
    s.env[k] = v;
  std::vector<std::string> secrets = {"consul-secret-token-x1", "s3-secret-key-x2", "s3-access-key-x3",
                                      gw.Key.string(), kms.Key.string()};
  for (const auto& key : {gw.Key, kms.Key}) {
    std::istringstream pem(grpcclient::testkit::ReadText(key));
    for (std::string line; std::getline(pem, line);)
      if (line.rfind("-----", 0) != 0 && line.size() >= 16) secrets.push_back(line);
  }
  ASSERT_GT(secrets.size(), 7u);
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  httplib::Client dbg("127.0.0.1", std::stoi(s.env["PPROF_PORT"]));
  struct Case {
    const char* path;
    int status;
    std::string has;
  };
  const Case cases[] = {
      {"/debug/pprof/", 200, "cmdline"},
      {"/debug/pprof/cmdline", 200, MIXHALL_BINARY},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/vars", 200, "\"memstats\""},
      {"/debug/pprof/profile?seconds=1", 200, MIXHALL_BINARY},  // in the memory map after the samples
      {"/debug/pprof/trace", 501, "not offered by this build"},
      {"/debug/requests", 200, "/debug/requests: "},
      {"/debug/events", 200, "/debug/events: "},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string body;
    ASSERT_TRUE(tools::testkit::Eventually([&] {
      auto r = dbg.Get(c.path);
      if (!r) return false;
      status = r->status;
      body = r->body;
      return true;
    })) << c.path;
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.path << ": " << body;
    for (const std::string& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos) << c.path << ": " << secret;
  }
  EXPECT_EQ(p->Stderr().find("consul-secret-token-x1"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The CPU profile is the profiler's own file: its header words, then whatever a reader of that
// format (the profiler's own google-pprof) accepts. The profiler is process-wide, so of two
// profiles that overlap one is refused.
TEST(Binary, CpuProfileInTheProfilersFormatOneAtATime) {
  Launchpad s;
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  const int port = std::stoi(s.env["PPROF_PORT"]);
  struct Answer {
    int status = 0;
    std::string type, body;
  };
  auto profile = [port] {
    httplib::Client dbg("127.0.0.1", port);
    dbg.set_read_timeout(std::chrono::seconds(30));
    Answer a;
    if (auto r = dbg.Get("/debug/pprof/profile?seconds=2")) {
      a.status = r->status;
      a.type = r->get_header_value("Content-Type");
      a.body = r->body;
    }
    return a;
  };
  std::optional<Answer> served, refused;
  // Two at once overlap unless one of them is held up for the whole profile; then again.
  for (int attempt = 0; attempt < 5 && !(served && refused); ++attempt) {
    auto first = std::async(std::launch::async, profile);
    auto second = std::async(std::launch::async, profile);
    for (Answer a : {first.get(), second.get()}) {
      if (a.status == 200) served = a;
      if (a.status == 500) refused = a;
      EXPECT_TRUE(a.status == 200 || a.status == 500) << a.status << " " << a.body;
    }
  }
  ASSERT_TRUE(served);
  ASSERT_TRUE(refused) << "no two profiles overlapped in five tries";
  EXPECT_EQ(refused->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  EXPECT_EQ(served->type, "application/octet-stream");
  // Header words: 0, 3 (header size), 0 (version), the sampling period in microseconds, 0.
  ASSERT_GE(served->body.size(), 5 * sizeof(std::uint64_t));
  std::uint64_t header[5];
  std::memcpy(header, served->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_EQ(header[3], 10000u);  // 100 Hz
  EXPECT_EQ(header[4], 0u);

  const auto file = (s.dir / "cpu.prof").string();
  std::ofstream(file, std::ios::binary) << served->body;
  // The reader fails on a file it cannot take (an idle server may have no samples to show).
  const std::string cmd = std::string(MIXHALL_PPROF) + " --text " + MIXHALL_BINARY + " " + file + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The peak resident memory of process pid since now (its high-water mark, reset).
bool ResetPeakMemory(pid_t pid) {
  return static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
}

// The HTTP port as an attacker on the same network finds it: a chunk extension that never
// ends on three connections, the connection cap held by silent connections opened again, HEAD
// and absolute targets; the process's memory and threads stay bounded and the health route
// answers throughout.
TEST(Binary, HttpPortUnderHostileClients) {
  using httpserver::testkit::ProcStatus;
  using httpserver::testkit::RawConnection;
  httpserver::testkit::RaiseOpenFileLimit();
  Launchpad s;
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  const int port = std::stoi(s.env["HTTP_PORT"]);
  ASSERT_TRUE(tools::testkit::Eventually([&] { return RawConnection(port).Connected(); }));
  const long threadsBefore = ProcStatus("Threads", p->Pid());
  std::atomic<long> mostThreads{0};
  {
    httpserver::testkit::Prober health(port, "/healthCheck", "HTTP/1.1 204", std::chrono::milliseconds(50),
                                       std::chrono::seconds(1), [&] {
                                         const long t = ProcStatus("Threads", p->Pid());
                                         if (t > mostThreads) mostThreads = t;
                                       });
    ASSERT_TRUE(ResetPeakMemory(p->Pid()));
    const long before = ProcStatus("VmRSS", p->Pid());
    {
      const std::string piece(64 * 1024, 'e');
      std::vector<std::thread> senders;
      for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&] {
          RawConnection c(port);
          c.Send("POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=");
          EXPECT_LT(c.SendRepeated(piece, 64u << 20), 64u << 20) << "the server took all of it";
          EXPECT_EQ(c.ReadUntilClosed(std::chrono::seconds(5)).rfind("HTTP/1.1 400 Bad Request", 0), 0u);
        });
      }
      for (auto& t : senders) t.join();
    }
    const long grown = ProcStatus("VmHWM", p->Pid()) - before;
    EXPECT_LT(grown, 20 * 1024) << "grew by " << grown << " kB";

    httpserver::testkit::Flood silent(port, 512);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      silent.Refill();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    silent.Close();
    const auto h = health.Now();
    EXPECT_GE(h.asked, 10);
    EXPECT_EQ(h.answered, static_cast<std::size_t>(h.asked)) << h.firstOther;
    EXPECT_LT(h.slowest, httpserver::testkit::kPromptAnswer);
  }
  EXPECT_LE(mostThreads.load(), threadsBefore + 8);

  RawConnection c(port);
  c.Send("HEAD /healthCheck?x HTTP/1.1\r\nHost: x\r\n\r\nHEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET http://127.0.0.1:" + s.env["HTTP_PORT"] + "/healthCheck?x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = c.ReadUntilClosed(std::chrono::seconds(5));
  // Three heads and nothing else: the fallback's 404 (GET routes only) to both HEADs, without
  // its 18 bytes, then the absolute target's 204.
  std::vector<std::string> heads;
  for (std::size_t at = 0; at < answers.size();) {
    const auto end = answers.find("\r\n\r\n", at);
    heads.push_back(answers.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? answers.size() : end + 4;
  }
  ASSERT_EQ(heads.size(), 3u) << answers;
  EXPECT_EQ(heads[0].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answers;
  EXPECT_NE(heads[0].find("Content-Length: 18"), std::string::npos) << answers;
  EXPECT_EQ(heads[1].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answers;
  EXPECT_EQ(heads[2].rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << answers;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The Consul check's contract for /ping: its registered timeout.
constexpr std::chrono::milliseconds kCheckTimeout{1000};

// The instance id that /ping answers for, from the server's JSON log lines.
std::string NodeID(const Process& p) {
  std::smatch m;
  const std::string err = p.Stderr();
  return std::regex_search(err, m, std::regex(R"re("node_id":"([^"]+)")re")) ? m[1].str() : std::string();
}

// /ping as the Consul agent asks it, every 100 ms on a fresh connection, each answer waited
// for at most the check's timeout.
std::unique_ptr<httpserver::testkit::Prober> PingProber(const Launchpad& s, const Process& p) {
  return std::make_unique<httpserver::testkit::Prober>(std::stoi(s.env.at("HTTP_PORT")),
                                                       "/ping?service_node_id=" + NodeID(p), "HTTP/1.1 204",
                                                       std::chrono::milliseconds(100), kCheckTimeout);
}

// Every /ping answered within the check's timeout, none refused, the slowest well under it.
void ExpectPingsAnswered(const httpserver::testkit::Prober::Result& r, const std::string& during) {
  EXPECT_GE(r.asked, 5) << during;
  EXPECT_EQ(r.answered, static_cast<std::size_t>(r.asked)) << during << ": " << r.firstOther;
  EXPECT_LT(r.slowest, kCheckTimeout / 2) << during;
}

// A client that sends a request and never reads: whether its answer has come is seen without
// taking it.
class UnreadClient {
 public:
  explicit UnreadClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnreadClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnreadClient(const UnreadClient&) = delete;
  UnreadClient& operator=(const UnreadClient&) = delete;

  bool Send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Answered() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

// The symbol look-up as an attacker floods it: sixty clients that never read POST a whole body
// of one address, the longest exported name in the process. Each is answered (once for the
// address), the process's peak resident memory grows by well under the answers the look-up
// once built, what the requests took goes back to the system, and /ping on the HTTP port
// answers throughout.
TEST(Binary, SymbolLookUpFloodOfClientsThatDoNotReadStaysBounded) {
  using httpserver::testkit::ProcStatus;
  httpserver::testkit::RaiseOpenFileLimit();
  Launchpad s;
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  const int port = std::stoi(s.env["PPROF_PORT"]);
  ASSERT_TRUE(tools::testkit::Eventually([&] { return httpserver::testkit::RawConnection(port).Connected(); }));
  const auto fn = app::testkit::LongestExportedFunction(p->Pid());
  ASSERT_TRUE(fn);
  char word[32];
  std::snprintf(word, sizeof word, "0x%jx+", static_cast<std::uintmax_t>(fn->address + 1));
  std::string body;
  while (body.size() + std::strlen(word) <= 1024 * 1024) body += word;
  const std::string request = "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;

  auto ping = PingProber(s, *p);
  ASSERT_TRUE(ResetPeakMemory(p->Pid()));
  const long before = ProcStatus("VmRSS", p->Pid());
  constexpr long kBoundKB = 100 * 1024;
  {
    std::vector<std::unique_ptr<UnreadClient>> clients;
    for (int i = 0; i < 60; ++i) {
      clients.push_back(std::make_unique<UnreadClient>(port));
      ASSERT_TRUE(clients.back()->Send(request)) << i;
    }
    const auto grown = [&] { return ProcStatus("VmHWM", p->Pid()) - before; };
    EXPECT_TRUE(tools::testkit::Eventually([&] {
      return grown() > kBoundKB ||
             std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->Answered(); });
    })) << "not all answered";
    EXPECT_LT(grown(), kBoundKB) << "peak resident memory grew by " << grown() << " kB";
    // The clients stay a while, as clients that never read do.
    const int asked = ping->Now().asked;
    EXPECT_TRUE(tools::testkit::Eventually([&] { return ping->Now().asked >= asked + 10; }));
  }
  // The clients have gone.
  long after = 0;
  EXPECT_TRUE(tools::testkit::Eventually([&] {
    after = ProcStatus("VmRSS", p->Pid());
    return after - before < 40 * 1024;
  })) << "resident memory stayed " << after - before << " kB above its start";
  ExpectPingsAnswered(ping->Now(), "symbol look-ups");
  ping.reset();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The descriptors process pid has open.
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The soft limit of open files of process pid, from /proc.
long SoftOpenFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream rest(line.substr(std::strlen("Max open files")));
      long soft = -1;
      rest >> soft;
      return soft;
    }
  }
  return -1;
}

// The HTTP/2 client preface, the first bytes of every gRPC connection.
const std::string kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: with the preface, a finished handshake.
const std::string kEmptySettings("\0\0\0\4\0\0\0\0\0", 9);

// Connections to the gRPC port that never finish their handshake are closed once its timeout
// has passed, however far they got; one that finished it stays.
TEST(Binary, GrpcConnectionsThatNeverFinishTheirHandshakeAreClosed) {
  using httpserver::testkit::RawConnection;
  Launchpad s;
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  const int port = std::stoi(s.env["GRPC_PORT"]);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"silent", ""},
      {"the preface only", kHttp2Preface},
      {"half a settings frame", kHttp2Preface + kEmptySettings.substr(0, 4)},
  };
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (const Case& c : cases) {
    conns.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(conns.back()->Connected()) << c.name;
    if (!c.sent.empty()) {
      ASSERT_TRUE(conns.back()->Send(c.sent)) << c.name;
    }
  }
  RawConnection finished(port);
  ASSERT_TRUE(finished.Send(kHttp2Preface + kEmptySettings));
  const auto bound = grpcServer::kHandshakeTimeout + tools::testkit::kPatience;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    EXPECT_TRUE(tools::testkit::Eventually([&] { return conns[i]->ClosedByServer(); }, bound))
        << cases[i].name << ": held past the handshake's timeout";
  }
  EXPECT_FALSE(finished.ClosedByServer()) << "a finished handshake was closed";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// Connections that clients hold open: n at a port, each closed by the server opened again by
// Refill.
std::unique_ptr<httpserver::testkit::Flood> KeptAlive(int port, std::size_t n, const std::string& target) {
  return std::make_unique<httpserver::testkit::Flood>(port, n, [target](httpserver::testkit::RawConnection& c) {
    c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("\r\n\r\n", std::chrono::seconds(1));
  });
}
std::unique_ptr<httpserver::testkit::Flood> PrefaceOnly(int port, std::size_t n) {
  return std::make_unique<httpserver::testkit::Flood>(
      port, n, [](httpserver::testkit::RawConnection& c) { c.Send(kHttp2Preface); });
}

// The server under a descriptor limit (prlimit's --nofile=soft:hard) with the floods that once
// took every descriptor: the debug port's and the HTTP port's caps held by kept-alive
// connections, and (with grpcFlood) the gRPC port by connections that sent the preface only,
// each opened again when the server closes it. Start-up says each line of says, the process
// ends up with the soft limit soft and keeps a quarter of it to spare, and /ping answers
// throughout.
void ExpectFloodsLeavePingAnswered(const std::string& nofile, long soft, const std::vector<std::string>& says,
                                   bool grpcFlood) {
  SCOPED_TRACE("--nofile=" + nofile);
  httpserver::testkit::RaiseOpenFileLimit();
  Launchpad s;
  s.binary = "/usr/bin/prlimit";
  auto p = s.Run({"--nofile=" + nofile, MIXHALL_BINARY});
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  for (const std::string& line : says) EXPECT_NE(p->Stderr().find(line), std::string::npos) << p->Stderr();
  EXPECT_EQ(SoftOpenFileLimit(p->Pid()), soft);
  const int httpPort = std::stoi(s.env["HTTP_PORT"]), debugPort = std::stoi(s.env["PPROF_PORT"]);
  ASSERT_TRUE(tools::testkit::Eventually([&] { return httpserver::testkit::RawConnection(debugPort).Connected(); }));

  std::atomic<long> mostOpen{0};
  auto ping = std::make_unique<httpserver::testkit::Prober>(
      httpPort, "/ping?service_node_id=" + NodeID(*p), "HTTP/1.1 204", std::chrono::milliseconds(100), kCheckTimeout,
      [&] { mostOpen = std::max(mostOpen.load(), OpenDescriptors(p->Pid())); });
  {
    std::vector<std::unique_ptr<httpserver::testkit::Flood>> floods;
    floods.push_back(KeptAlive(debugPort, 512, "/debug/pprof/cmdline"));
    floods.push_back(KeptAlive(httpPort, 490, "/healthCheck"));
    if (grpcFlood) floods.push_back(PrefaceOnly(std::stoi(s.env["GRPC_PORT"]), 1100));
    // Held while /ping is asked thirty times, the evicted opened again twice a second.
    const int asked = ping->Now().asked;
    while (ping->Now().asked < asked + 30) {
      for (auto& f : floods) f->Refill();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ExpectPingsAnswered(ping->Now(), "floods");
  ping.reset();
  EXPECT_LT(mostOpen.load(), soft * 3 / 4) << "descriptors in use";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// A service manager's soft limit of 1024 under a far higher hard one: raised, and no flood
// takes it.
TEST(Binary, FloodsUnderASoftDescriptorLimitBelowTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max < 4096)
    GTEST_SKIP() << "a hard limit of " << own.rlim_max << " leaves too little room above 1024 for the floods";
  const std::string hard = std::to_string(own.rlim_max);
  ExpectFloodsLeavePingAnswered("1024:" + hard, static_cast<long>(own.rlim_max),
                                {"open files: soft limit 1024 raised to the hard limit " + hard}, /*grpcFlood=*/true);
}

// Soft and hard limits both at 1024: the start says the caps do not fit, they shrink, and the
// HTTP and debug floods leave room for /ping.
TEST(Binary, FloodsUnderAHardDescriptorLimitOf1024) {
  ExpectFloodsLeavePingAnswered(
      "1024:1024", 1024,
      {"open files: soft limit 1024, hard limit 1024",
       "open files: the limit 1024 is too low for the HTTP servers' connection caps (512 and 512): the HTTP server "
       "keeps at most 256 connections open, the debug server 256"},
      /*grpcFlood=*/false);
}

// Whether process pid has a file open under folder (a nameless one shows there as deleted).
bool HasFileUnder(pid_t pid, const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder.string() + "/", 0) == 0) return true;
  }
  return false;
}

// A CPU profile is bounded, ends when its client goes, and leaves no file behind, also when a
// signal ends the process while it runs.
TEST(Binary, CpuProfileBoundedEndedByItsClientAndLeavesNoFile) {
  Launchpad s;
  const auto tmp = s.dir / "tmp";
  std::filesystem::create_directories(tmp);
  s.env["TMPDIR"] = tmp.string();
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  const int port = std::stoi(s.env["PPROF_PORT"]);
  ASSERT_TRUE(tools::testkit::Eventually([&] { return httpserver::testkit::RawConnection(port).Connected(); }));

  httpserver::testkit::RawConnection tooLong(port);
  tooLong.Send("GET /debug/pprof/profile?seconds=999999999999 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(tooLong.ReadUntilClosed(tools::testkit::kPatience).rfind("HTTP/1.1 400 Bad Request", 0), 0u);

  const auto profiling = [&] { return HasFileUnder(p->Pid(), tmp); };
  std::string early;
  {
    auto gone = app::testkit::BeginProfile(port, "?seconds=300", profiling, early);
    ASSERT_TRUE(gone) << early;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the profile's file has a name";
  }
  EXPECT_TRUE(tools::testkit::Eventually([&] { return !profiling(); }, app::testkit::kProfileEndsWithItsClient))
      << "the profile outlived its client";
  // The next profile gets the profiler.
  EXPECT_EQ(app::testkit::Profile(port, "?seconds=1").rfind("HTTP/1.1 200 OK", 0), 0u);

  auto running = app::testkit::BeginProfile(port, "?seconds=300", profiling, early);
  ASSERT_TRUE(running) << early;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the profile's file outlived the process";
}

// The object store of the local configuration's server: the local signature-checking store.
void UseStore(mixhall::testkit::Env& env, const s3::testkit::LocalStore& store) {
  env["S3_ENABLED"] = "true";
  env["S3_API_URL"] = store.Endpoint();
  env["S3_ACCESS_KEY"] = store.AccessKey();
  env["S3_SECRET_KEY"] = store.SecretKey();
  env["S3_BUCKET_NAME"] = store.Bucket();
}

// The start-up's bucket check is the first request to the store: its answer, or none within
// the client's connect timeout, ends the start.
TEST(Binary, ObjectStoreThatRefusesTheStart) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  s3::testkit::LocalStore store;
  ASSERT_TRUE(store.Ok());
  tools::testkit::UnansweredListener silent;
  struct Case {
    const char* name;
    Env set;
    std::string message;
  };
  const Case cases[] = {
      {"missing bucket", {{"S3_BUCKET_NAME", "nosuch"}}, "app - Run - can't connect to s3: bucket nosuch does not exists"},
      {"wrong secret", {{"S3_SECRET_KEY", "not-the-secret"}},
       "app - Run - can't connect to s3: s3: head bucket " + store.Bucket() + ": status 403"},
      {"store that never answers", {{"S3_API_URL", "127.0.0.1:" + std::to_string(silent.Port())}},
       "app - Run - can't connect to s3: s3: HEAD http://127.0.0.1:" + std::to_string(silent.Port()) + "/" +
           store.Bucket() + ": Timeout was reached"},
  };
  for (const Case& c : cases) {
    Launchpad s;
    UseStore(s.env, store);
    for (const auto& [k, v] : c.set) s.env[k] = v;
    auto p = s.Run();
    EXPECT_EQ(p->Wait(), 1) << c.name << "\n" << p->Stderr();
    EXPECT_NE(p->Stderr().find(c.message), std::string::npos) << c.name << "\n" << p->Stderr();
  }
}

// Readiness asks the store itself; the object store's failure fails it.
TEST(Binary, ReadinessProbesTheObjectStore) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool killStore;
    int ready;
    nlohmann::json answer;
    int appCheck;
    std::string appBody;
  };
  const Case cases[] = {
      {"store up", false, 200, {{"status", "OK"}, {"health", {{"errors", nlohmann::json::array()}, {"S3", true}}}},
       200, "\"\"\n"},
      {"store gone after the start", true, 504,
       {{"status", "FAIL"}, {"health", {{"errors", {"S3: s3 connection failed"}}, {"S3", false}}}}, 500,
       "\"s3 connection failed\"\n"},
  };
  for (const Case& c : cases) {
    s3::testkit::LocalStore store;
    ASSERT_TRUE(store.Ok());
    Launchpad s;
    UseStore(s.env, store);
    auto p = s.Run();
    ASSERT_TRUE(p->WaitForStderr("Start serve at")) << c.name << "\n" << p->Stderr();
    if (c.killStore) store.Kill();
    httplib::Client http("127.0.0.1", std::stoi(s.env["HTTP_PORT"]));
    int status = 0;
    std::string body;
    ASSERT_TRUE(tools::testkit::Eventually([&] {
      auto r = http.Get("/api/v1/ready");
      if (!r) return false;
      status = r->status;
      body = r->body;
      return true;
    }));
    EXPECT_EQ(status, c.ready) << c.name;
    EXPECT_EQ(nlohmann::json::parse(body), c.answer) << c.name << ": " << body;
    auto app = http.Get("/app-healthcheck");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->status, c.appCheck) << c.name;
    EXPECT_EQ(app->body, c.appBody) << c.name;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << c.name;
  }
}

// Consul on, with the fake agent.
void UseAgent(mixhall::testkit::Env& env, const consul::testkit::FakeAgent& agent) {
  env["CONSUL_ENABLED"] = "true";
  env["CONSUL_AGENT_HTTP_ADDR"] = agent.Address();
  env["CONSUL_TOKEN"] = agent.Token();
}

// A stub of the served interface over loopback.
std::unique_ptr<::proto::MixHall::Stub> Client(const std::string& target) {
  return ::proto::MixHall::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

grpc::Status Launch(::proto::MixHall::Stub& stub, const std::string& event) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ::proto::LaunchReq req;
  req.set_eventid(event);
  req.set_mixhallid("mix-" + event);
  ::proto::LaunchResp resp;
  return stub.LaunchEvent(&ctx, req, &resp);
}

TEST(Binary, TerminationWithLiveEventsDeregistersStopsEveryHubAndExitsZero) {
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGSEGV, "segmentation fault"}}) {
    consul::testkit::FakeAgent agent;
    Launchpad s;
    UseAgent(s.env, agent);
    s.env["CONSUL_RE_REGISTER_TIME_SEC"] = "0";
    auto p = s.Run();
    ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();

    // Registered with this process's own id, which /ping answers for.
    const auto instances = agent.Instances();
    ASSERT_EQ(instances.size(), 1u) << c.name;
    const std::string id = instances[0].ID;
    EXPECT_EQ(instances[0].Name, "mixhall");
    EXPECT_EQ(instances[0].Address, "127.0.0.1");
    EXPECT_EQ(instances[0].Port, std::stoi(s.env["GRPC_PORT"]));
    EXPECT_EQ(instances[0].Tags, std::vector<std::string>{"version-local"});
    EXPECT_EQ(instances[0].Check["HTTP"],
              "http://127.0.0.1:" + s.env["HTTP_PORT"] + "/ping?service_node_id=" + id);
    EXPECT_NE(p->Stderr().find("\"consul-service-instance\":\"registered\""), std::string::npos);
    httplib::Client http("127.0.0.1", std::stoi(s.env["HTTP_PORT"]));
    ASSERT_TRUE(tools::testkit::Eventually([&] {
      auto r = http.Get("/ping?service_node_id=" + id);
      return r && r->status == 204;
    })) << c.name << "\n" << p->Stderr();

    auto stub = Client(s.GrpcTarget());
    for (const char* e : {"ev-1", "ev-2", "ev-3"}) ASSERT_TRUE(Launch(*stub, e).ok()) << e;

    p->Signal(c.sig);
    EXPECT_EQ(p->Wait(), 0) << c.name << "\n" << p->Stderr();
    const std::string err = p->Stderr();
    EXPECT_NE(err.find(std::string("mixhall graceful down, sig = ") + c.name), std::string::npos) << err;
    EXPECT_NE(err.find("deregister service " + id + " complete"), std::string::npos) << err;
    EXPECT_TRUE(agent.Instances().empty()) << c.name;
    // The hubs' stops are seen in the registry's own tests; the exit does not wait for their
    // loops to log their end.
  }
}

// Idle channels configured like the service's own peer-service clients (a ping every 20 s,
// also without calls) to the served interface and to the called services' fakes: neither
// server cuts them off. Under the framework's default policy every ping after the first is a
// strike and the third strike, the fourth ping at 80 s, gets GOAWAY "too_many_pings": the
// channel falls back to idle.
TEST(Binary, IdleChannelsWithTheClientsKeepaliveStayConnected) {
  grpcclients::testkit::FakeServices services;
  Launchpad s;
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  grpc::ChannelArguments args;
  grpcclient::WithKeepaliveParams({std::chrono::seconds(20), std::chrono::seconds(10), true})(args);
  struct Peer {
    const char* name;
    std::string target;
  };
  const Peer peers[] = {{"the served interface", s.GrpcTarget()}, {"the called services' fakes", services.Address()}};
  // What each channel left READY for (a grpc_connectivity_state), -1 when it stayed.
  std::vector<std::future<int>> left;
  for (const Peer& peer : peers) {
    auto channel = grpc::CreateCustomChannel(peer.target, grpc::InsecureChannelCredentials(), args);
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) << peer.name;
    // Both watched at once: the whole test takes the 90 s once.
    left.push_back(std::async(std::launch::async, [channel] {
      const auto until = std::chrono::system_clock::now() + std::chrono::seconds(90);
      return channel->WaitForStateChange(GRPC_CHANNEL_READY, until) ? static_cast<int>(channel->GetState(false)) : -1;
    }));
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].get(), -1) << peers[i].name << " cut the idle channel off";
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// Events of a running server, each with a speaker playing a tone over its own direct UDP link
// and its mix recorded; a record may also record its speech.
class RecordedEvents {
 public:
  struct Event {
    std::string id;
    bool speech;
    int port = 0;
    std::unique_ptr<mixhall::testkit::Speaker> voice;
  };

  explicit RecordedEvents(const std::string& grpcTarget)
      : control_(grpcTarget, std::chrono::seconds(30)), sfu_(heard_.Sink()) {}

  void Start(std::vector<std::pair<std::string, bool>> idAndSpeech) {
    ASSERT_TRUE(sfu_.Bound());
    std::uint32_t ssrc = 100;
    for (auto& [id, speech] : idAndSpeech) {
      Event& e = events_.emplace_back(Event{id, speech, 0, nullptr});
      const std::uint32_t listen = ++ssrc, track = ++ssrc;
      ASSERT_TRUE(control_.Launch(e.id, "mix-" + e.id).ok());
      ASSERT_TRUE(control_.ConnectSFUDirect(e.id, "sfu", sfu_.Address(), e.port).ok());
      ASSERT_TRUE(control_.Seat(e.id, "sfu", "talker", ::proto::OPUS, listen, track).ok());
      e.voice = std::make_unique<mixhall::testkit::Speaker>(::proto::OPUS, track, 440);
      ::proto::StartRecordAudioToFileRequest start;
      start.set_eventid(e.id);
      start.set_s3basepath("rec/" + e.id);
      start.set_recordspeech(e.speech);
      google::protobuf::Empty empty;
      ASSERT_TRUE(control_.Stub().StartRecordAudioToFile(control_.Context().get(), start, &empty).ok()) << e.id;
    }
  }

  // 20 ms frames of every speaker, in real time.
  void Play(int frames) {
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < frames; ++frame) {
      for (Event& e : events_) {
        auto bytes = e.voice->Next().Marshal();
        ASSERT_TRUE(bytes.ok());
        sfu_.Send(e.port, *bytes);
      }
      std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
    }
  }

  // Each record ended in the store and in its task's last status.
  void ExpectUploaded(const s3::testkit::LocalStore& store, grpcclients::testkit::FakeServices& services) const {
    namespace method = grpcclients::testkit::method;
    auto client = store.NewClient();
    for (const Event& e : events_) {
      auto ogg = client->GetObject(store.Bucket(), "rec/" + e.id + "/source.ogg");
      ASSERT_TRUE(ogg.ok()) << e.id << ": " << ogg.error().Text();
      EXPECT_EQ(ogg->substr(0, 4), "OggS") << e.id;
      EXPECT_GT(ogg->size(), 1024u) << e.id;
      if (e.speech) {
        auto index = client->GetObject(store.Bucket(), "rec/" + e.id + "/speech.json");
        ASSERT_TRUE(index.ok()) << index.error().Text();
        EXPECT_NE(index->find("\"user_id\":\"user-talker\""), std::string::npos) << *index;
        EXPECT_EQ(services.SpeechTaskStatuses("speech-task-1"),
                  (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                                    quillet::job_success}));
      }
    }
    const auto created = services.CallsOf(method::kRecordConvertTaskCreate);
    EXPECT_EQ(created.size(), events_.size());
    for (const auto& c : created) {
      const std::string task = c.Resp<quillet::RecordConvertTaskCreateResponse>().task_id();
      EXPECT_EQ(services.ConvertTaskStatuses(task),
                (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                                  quillet::job_ready}))
          << task;
    }
  }

 private:
  mixhall::testkit::FakeController control_;
  mixhall::testkit::PacketStore heard_;
  mixhall::testkit::FakeSFU sfu_;
  std::vector<Event> events_;
};

// A server with the local store, the called services' fakes and Consul on.
struct RecordingLaunchpad : Launchpad {
  RecordingLaunchpad(const s3::testkit::LocalStore& store, const grpcclients::testkit::FakeServices& services,
                     const consul::testkit::FakeAgent& agent) {
    UseStore(env, store);
    env["GW_ADDRESSES"] = services.Address();
    env["RECORD_MIN_FILE_SIZE_KB"] = "1";
    UseAgent(env, agent);
  }
};

// Records that run when the signal comes are stopped with their hubs, and the exit waits for
// their uploads and task updates: each ends in the store and in its task's last status.
TEST(Binary, TerminationWithRunningRecordsUploadsThemBeforeTheExit) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  s3::testkit::LocalStore store;
  ASSERT_TRUE(store.Ok());
  grpcclients::testkit::FakeServices services;
  consul::testkit::FakeAgent agent;
  RecordingLaunchpad s(store, services, agent);
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  ASSERT_EQ(agent.Instances().size(), 1u);

  RecordedEvents events(s.GrpcTarget());
  events.Start({{"ev-rec-1", true}, {"ev-rec-2", false}});
  events.Play(75);  // 1.5 s

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_NE(p->Stderr().find("records' background work finished"), std::string::npos) << p->Stderr();
  EXPECT_TRUE(agent.Instances().empty());
  events.ExpectUploaded(store, services);
}

// The server's output on a pipe whose reader goes away just before the signal, as a `| tee`
// that the same Ctrl-C ends or a log collector that stops: the log lines of the shutdown find
// no reader, and the shutdown still stops the record, uploads it and exits 0.
TEST(Binary, TerminationWithItsLogReaderGoneStillUploadsTheRecords) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    s3::testkit::LocalStore store;
    ASSERT_TRUE(store.Ok());
    grpcclients::testkit::FakeServices services;
    consul::testkit::FakeAgent agent;
    RecordingLaunchpad s(store, services, agent);
    auto p = s.Run({}, mixhall::testkit::Output::kPipe);
    ASSERT_TRUE(p->WaitForPipe("Start serve at")) << p->PipeText();

    RecordedEvents events(s.GrpcTarget());
    events.Start({{"ev-unread-" + std::to_string(sig), false}});
    events.Play(50);  // 1 s

    p->CloseReader();
    p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0) << "(-13: SIGPIPE)\n" << p->PipeText();
    events.ExpectUploaded(store, services);
  }
}

// The agent stops answering once the instance is registered, the re-registration loop's step
// waiting at it: the signal still stops every hub and the record is uploaded well within an
// orchestrator's grace period. Answering later, the agent either gets the deregistration or
// nothing more, never a registration.
TEST(Binary, TerminationWithAHungConsulAgentStopsAndUploadsWithinTenSeconds) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool answersTheShutdown;  // the agent answers again once the shutdown's own query waits
  };
  for (const Case& c : {Case{"never answers again", false}, Case{"answers the shutdown later", true}}) {
    s3::testkit::LocalStore store;
    ASSERT_TRUE(store.Ok());
    grpcclients::testkit::FakeServices services;
    consul::testkit::FakeAgent agent;
    RecordingLaunchpad s(store, services, agent);
    s.env["CONSUL_RE_REGISTER_TIME_SEC"] = "1";
    auto p = s.Run();
    ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
    ASSERT_EQ(agent.Instances().size(), 1u);
    const std::string id = agent.Instances()[0].ID;

    RecordedEvents events(s.GrpcTarget());
    events.Start({{"ev-hung-" + std::to_string(c.answersTheShutdown), false}});
    agent.Hold();
    ASSERT_TRUE(tools::testkit::Eventually([&] { return !agent.Held().empty(); })) << "the loop's step";
    events.Play(50);  // 1 s
    const std::size_t registrations = agent.CountCalls("PUT", "/v1/agent/service/register");

    const auto signalled = std::chrono::steady_clock::now();
    p->Signal(SIGTERM);
    if (c.answersTheShutdown) {
      EXPECT_TRUE(tools::testkit::Eventually([&] { return agent.Held().size() >= 2; }, std::chrono::seconds(10)))
          << c.name << ": the shutdown's catalog query never came";
      agent.Release();
    }
    const auto status = p->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        signalled + std::chrono::seconds(10) - std::chrono::steady_clock::now()));
    ASSERT_EQ(status, 0) << c.name << "\n" << p->Stderr();
    const std::string err = p->Stderr();
    EXPECT_NE(err.find("records' background work finished"), std::string::npos) << c.name << "\n" << err;
    events.ExpectUploaded(store, services);

    agent.Release();
    ASSERT_TRUE(tools::testkit::Eventually([&] { return agent.Held().empty(); }));
    EXPECT_EQ(agent.CountCalls("PUT", "/v1/agent/service/register"), registrations) << c.name;
    if (c.answersTheShutdown) {
      EXPECT_NE(err.find("deregister service " + id + " complete"), std::string::npos) << err;
      EXPECT_TRUE(agent.Instances().empty()) << c.name;
    } else {
      EXPECT_NE(err.find("error get service " + id + " instances"), std::string::npos) << err;
    }
  }
}

// The agent answers every request slowly once the instance is registered, in a group of other
// instances: the process removes its own entry whenever the catalog query and the
// deregistration fit in the shutdown's 3 s, and exits within that bound whatever the pace.
TEST(Binary, TerminationWithASlowConsulAgentDeregistersWithinItsBound) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds answerAfter;
    bool removed;
  };
  for (const Case& c : {Case{milliseconds(500), true}, Case{milliseconds(1100), true}, Case{milliseconds(2900), false}}) {
    const std::string name = std::to_string(c.answerAfter.count()) + " ms per answer";
    consul::testkit::FakeAgent agent;
    for (int i = 0; i < 4; ++i) {
      agent.Add({.Node = "other-node-" + std::to_string(i), .ID = "other-" + std::to_string(i), .Name = "mixhall",
                 .Address = "10.0.0." + std::to_string(i + 1), .Port = 50051});
    }
    Launchpad s;
    UseAgent(s.env, agent);
    s.env["CONSUL_RE_REGISTER_TIME_SEC"] = "0";
    auto p = s.Run();
    ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
    std::string id;
    for (const auto& i : agent.Instances())
      if (i.Node == consul::testkit::FakeAgent::kNode) id = i.ID;
    ASSERT_FALSE(id.empty()) << name << ": not registered";
    auto stub = Client(s.GrpcTarget());
    ASSERT_TRUE(Launch(*stub, "ev-slow-agent").ok()) << name;
    const std::size_t healthQueries = agent.CountCalls("GET", "/v1/health/");

    agent.Delay(c.answerAfter);
    const auto signalled = std::chrono::steady_clock::now();
    p->Signal(SIGTERM);
    const auto status = p->Wait(milliseconds(3000 + 1500));
    ASSERT_EQ(status, 0) << name << ": not ended within the bound\n" << p->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, milliseconds(3000 + 1500)) << name;
    const std::string err = p->Stderr();
    EXPECT_EQ(agent.CountCalls("GET", "/v1/health/"), healthQueries) << name << ": health queries at shutdown";
    if (c.removed) {
      EXPECT_NE(err.find("deregister service " + id + " complete"), std::string::npos) << name << "\n" << err;
      EXPECT_EQ(agent.Instances().size(), 4u) << name;
      for (const auto& i : agent.Instances()) EXPECT_NE(i.ID, id) << name;
    } else {
      EXPECT_EQ(err.find("deregister service " + id + " complete"), std::string::npos) << name << "\n" << err;
    }
  }
}

// Catalog answers that once aborted the process: at start-up they end it as any failed
// registration does, in the re-registration loop they are logged and the process goes on.
TEST(Binary, MalformedCatalogAnswersFailTheStartOrTheLoopStepOnly) {
  struct Case {
    const char* body;
    std::string error;
  };
  const Case cases[] = {
      {"[0]", "consul catalog: element 0 is not an object"},
      {R"([{"ServicePort":"x"}])", "consul catalog: element 0: ServicePort is not a port number"},
      {R"([{"ServicePort":1e30}])", "consul catalog: element 0: ServicePort is not a port number"},
  };
  for (const Case& c : cases) {
    consul::testkit::FakeAgent agent;
    Launchpad s;
    UseAgent(s.env, agent);
    s.env["CONSUL_RE_REGISTER_TIME_SEC"] = "1";
    {
      agent.Answer("/v1/catalog/", c.body);
      auto p = s.Run();
      EXPECT_EQ(p->Wait(), 1) << c.body << "\n" << p->Stderr();
      EXPECT_NE(p->Stderr().find("app - Run - can't init consul: " + c.error + "\n"), std::string::npos)
          << p->Stderr();
    }
    {
      agent.Answer("/v1/catalog/", std::nullopt);
      auto p = s.Run();
      ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
      agent.Answer("/v1/catalog/", c.body);
      EXPECT_TRUE(p->WaitForStderr("error reregister service!! err=" + c.error + " \n")) << p->Stderr();
      agent.Answer("/v1/catalog/", std::nullopt);
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    }
  }
}

// The section of one method or event kind on a debug page.
std::string SectionOf(const std::string& page, const std::string& heading) {
  const auto at = page.find("\n" + heading + ":");
  if (at == std::string::npos) return {};
  return page.substr(at + 1, page.find("\n\n", at + 1) - at - 1);
}

// A conference's life as the debug server tells it: every served call under its method with
// its status and its logged request, the events of the hub, its link and its record; neither
// page shows a credential.
TEST(Binary, DebugPagesListServedCallsAndLifecycleEventsWithoutSecrets) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  s3::testkit::LocalStore store;
  ASSERT_TRUE(store.Ok());
  grpcclients::testkit::FakeServices services;
  Launchpad s;
  UseStore(s.env, store);
  s.env["GW_ADDRESSES"] = services.Address();
  s.env["RECORD_MIN_FILE_SIZE_KB"] = "1";
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();

  mixhall::testkit::FakeController control(s.GrpcTarget(), std::chrono::seconds(30));
  mixhall::testkit::PacketStore heard;
  mixhall::testkit::FakeSFU sfu(heard.Sink());
  ASSERT_TRUE(sfu.Bound());
  const std::string event = "ev-pages";
  int port = 0;
  ASSERT_TRUE(control.Launch(event, "mix-pages").ok());
  EXPECT_EQ(control.Launch(event, "mix-pages").error_code(), grpc::StatusCode::ALREADY_EXISTS);
  ASSERT_TRUE(control.ConnectSFUDirect(event, "sfu-pages", sfu.Address(), port).ok());
  ASSERT_TRUE(control.Seat(event, "sfu-pages", "talker", ::proto::OPUS, 201, 202).ok());
  google::protobuf::Empty empty;
  ::proto::StartRecordAudioToFileRequest start;
  start.set_eventid(event);
  start.set_s3basepath("rec/" + event);
  ASSERT_TRUE(control.Stub().StartRecordAudioToFile(control.Context().get(), start, &empty).ok());
  mixhall::testkit::Speaker voice(::proto::OPUS, 202, 440);
  auto next = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 50; ++frame) {  // 1 s
    auto bytes = voice.Next().Marshal();
    ASSERT_TRUE(bytes.ok());
    sfu.Send(port, *bytes);
    std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
  }
  ::proto::StopRecordAudioToFileRequest stop;
  stop.set_eventid(event);
  ASSERT_TRUE(control.Stub().StopRecordAudioToFile(control.Context().get(), stop, &empty).ok());
  ::proto::ConnectAnotherMixhallReq peer;
  peer.set_eventid(event);
  peer.set_frommixhallid("mix-peer");
  peer.set_offer("not-an-offer");
  auto* ice = peer.add_iceserversforanswerer();
  ice->add_urls("turn:turn.example.test:3478");
  ice->set_username("alice-user");
  ice->set_credential("s3cr3t-credential");
  ::proto::ConnectAnotherMixhallResp answer;
  EXPECT_EQ(control.Stub().ConnectAnotherMixhall(control.Context().get(), peer, &answer).error_code(),
            grpc::StatusCode::INTERNAL);
  ASSERT_TRUE(control.Terminate(event).ok());

  httplib::Client dbg("127.0.0.1", std::stoi(s.env["PPROF_PORT"]));
  std::string requests, events;
  // The record's upload ends after its stop call, on a background thread.
  ASSERT_TRUE(tools::testkit::Eventually([&] {
    auto r = dbg.Get("/debug/events");
    if (!r || r->status != 200) return false;
    events = r->body;
    return events.find("mix record of task") != std::string::npos && events.find("uploaded") != std::string::npos;
  })) << events;
  auto r = dbg.Get("/debug/requests");
  ASSERT_TRUE(r && r->status == 200);
  requests = r->body;

  struct Served {
    const char* method;
    const char* status;
  };
  for (const Served& c : {Served{"LaunchEvent", "OK"}, Served{"LaunchEvent", "AlreadyExists: event already exist"},
                          Served{"ConnectSFUDirect", "OK"}, Served{"AttachSpeaker", "OK"}, Served{"AddTrack", "OK"},
                          Served{"StartRecordAudioToFile", "OK"}, Served{"StopRecordAudioToFile", "OK"},
                          Served{"ConnectAnotherMixhall", "Internal: "}, Served{"TerminateEvent", "OK"}}) {
    const std::string section = SectionOf(requests, std::string("/proto.MixHall/") + c.method);
    const std::regex line(std::string("\n    \\S+  [0-9.]+ ms  ") + c.status + "[^\n]*request='[^\n]*\"" + event + "\"");
    EXPECT_TRUE(std::regex_search(section, line)) << c.method << " " << c.status << "\n" << requests;
  }
  EXPECT_NE(SectionOf(requests, "/proto.MixHall/ConnectAnotherMixhall").find("turn:turn.example.test:3478"),
            std::string::npos);

  const std::string hub = SectionOf(events, "hub"), link = SectionOf(events, "link"), record = SectionOf(events, "record");
  for (const auto& [section, has] : std::vector<std::pair<std::string, std::string>>{
           {hub, "event ev-pages: hub mix-pages started"},
           {hub, "event ev-pages: hub mix-pages stopped"},
           {link, "event ev-pages: link sfu-pages (direct udp) added"},
           {link, "event ev-pages: link sfu-pages stopped"},
           {link, "failed: event ev-pages: link mix-peer (webrtc answerer) failed: "},
           {record, "event ev-pages: mix record started, task "},
           {record, "event ev-pages: mix record stopped, task "}})
    EXPECT_NE(section.find(has), std::string::npos) << has << "\n" << events;

  for (const std::string& secret : {store.AccessKey(), store.SecretKey(), std::string("alice-user"),
                                    std::string("s3cr3t-credential")}) {
    EXPECT_EQ(requests.find(secret), std::string::npos) << secret;
    EXPECT_EQ(events.find(secret), std::string::npos) << secret;
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

// Calls that wait (record starts of one event, all behind the first, which waits for the
// records service) take a thread each up to the quota; the calls beyond it are answered
// RESOURCE_EXHAUSTED while those still wait, the process's threads stay within the quota, and
// /ping answers throughout.
TEST(Binary, GrpcCallsBeyondTheThreadQuotaAreRefused) {
  using httpserver::testkit::ProcStatus;
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  s3::testkit::LocalStore store;
  ASSERT_TRUE(store.Ok());
  grpcclients::testkit::FakeServices services;
  Launchpad s;
  UseStore(s.env, store);
  s.env["GW_ADDRESSES"] = services.Address();
  s.env["GRPC_DEFAULT_TIMEOUT_SEC"] = "120";  // the held call waits for the test, not for its deadline
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  const std::string event = "ev-threads";
  auto stub = Client(s.GrpcTarget());
  ASSERT_TRUE(Launch(*stub, event).ok());
  services.Hold(grpcclients::testkit::method::kRecordConvertTaskCreate);

  const long threadsBefore = ProcStatus("Threads", p->Pid());
  std::atomic<long> mostThreads{0};
  auto ping = std::make_unique<httpserver::testkit::Prober>(
      std::stoi(s.env["HTTP_PORT"]), "/ping?service_node_id=" + NodeID(*p), "HTTP/1.1 204",
      std::chrono::milliseconds(100), kCheckTimeout,
      [&] { mostThreads = std::max(mostThreads.load(), ProcStatus("Threads", p->Pid())); });
  struct Call {
    grpc::ClientContext ctx;
    ::proto::StartRecordAudioToFileRequest req;
    google::protobuf::Empty resp;
  };
  constexpr int kBeyond = 128;
  // Threads the process may start meanwhile besides the calls' (the gRPC library's own).
  constexpr long kOtherThreads = 32;
  constexpr int kCalls = grpcServer::kMaxCallThreads + kBeyond;
  std::mutex mu;
  std::condition_variable answered;
  std::map<grpc::StatusCode, int> codes;  // guarded by mu
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto& c = *calls.emplace_back(std::make_unique<Call>());
    c.ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    c.req.set_eventid(event);
    c.req.set_s3basepath("rec/" + event);
    stub->async()->StartRecordAudioToFile(&c.ctx, &c.req, &c.resp, [&](grpc::Status st) {
      std::lock_guard lock(mu);
      ++codes[st.error_code()];
      answered.notify_all();
    });
  }
  const auto count = [&](auto pred) {
    int n = 0;
    for (const auto& [code, k] : codes)
      if (pred(code)) n += k;
    return n;
  };
  {
    std::unique_lock lock(mu);
    // All but the quota's threads (one of them the poller that refuses).
    EXPECT_TRUE(answered.wait_for(lock, tools::testkit::kPatience, [&] {
      return count([](grpc::StatusCode c) { return c == grpc::StatusCode::RESOURCE_EXHAUSTED; }) >=
             kCalls - grpcServer::kMaxCallThreads;
    })) << "refused: " << codes[grpc::StatusCode::RESOURCE_EXHAUSTED];
    EXPECT_EQ(count([](grpc::StatusCode c) { return c != grpc::StatusCode::RESOURCE_EXHAUSTED; }), 0)
        << "answered while the records service was held";
  }
  EXPECT_TRUE(tools::testkit::Eventually([&] { return ping->Now().asked >= 10; }));
  EXPECT_LE(mostThreads.load(), threadsBefore + grpcServer::kMaxCallThreads + kOtherThreads)
      << "threads before: " << threadsBefore;
  services.Release(grpcclients::testkit::method::kRecordConvertTaskCreate);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return count([](auto) { return true; }) == kCalls; }));
  }
  ExpectPingsAnswered(ping->Now(), "calls held");
  ping.reset();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST(Binary, TerminationWithConsulOffMakesNoConsulCall) {
  Launchpad s;
  auto p = s.Run();
  ASSERT_TRUE(p->WaitForStderr("Start serve at")) << p->Stderr();
  auto stub = Client(s.GrpcTarget());
  ASSERT_TRUE(Launch(*stub, "only").ok());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr().find("deregister"), std::string::npos);
  EXPECT_EQ(p->Stderr().find("consul-service-instance"), std::string::npos);
}

}  // namespace
