// What a WebRTC link costs per unit of traffic beside the direct UDP link, in one run, both ends
// in this process (so DTLS/SRTP and SCTP are paid on both sides, as are the UDP sockets):
//   - per chunk the hub sends to an SFU: on "rtpdchFromAnswerer" vs one datagram;
//   - per packet the hub receives: from a peer's audio track vs one datagram.
// Traffic is paced as the tick makes it: every 20 ms a burst (Arg: chunks or packets per tick),
// one second (50 ticks) per iteration. The figure is process CPU (every thread, both ends) per
// chunk or packet that arrived; what the unreliable channel dropped is reported as lost_share.
// The same is split by thread (us_<thread>): the library's network, worker and signalling
// threads, its other threads (encoder queue, pacer, RTP send control), the links' own
// receiving threads, and the caller's (the tick's writes, the test's UDP peer).
// BM_ReceiveRefused_DirectUDP: what the direct link spends on datagrams from the SFU's address
// that it refuses (not RTP, an SSRC no writer has), with a logger whose lines go to /dev/null
// as the server's go to its standard error: per item ten refused datagrams and one packet.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/tools/udp_peer_testkit.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/direct_udp_answerer.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/pc_answerer.h"
#include "pkg/udpconnectors/pc_offerer.h"
#include "pkg/udpconnectors/routing.h"
#include "pkg/udpconnectors/test_fakes.h"
#include "tools/pkg/portgetter/port_getter.h"

namespace udpconnectors {
namespace {

constexpr int kBatch = 50;         // one second of ticks
constexpr int kIterations = 5;     // seconds per figure
constexpr int kListeners = 10;     // headers per chunk
constexpr std::size_t kPayload = 160;  // an Opus frame at 64 kbit/s

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A thread's name -> the group it is reported under.
std::string ThreadGroup(const std::string& name) {
  if (name == "webrtc-network") return "network";
  if (name == "webrtc-worker") return "worker";
  if (name.rfind("webrtc-signal", 0) == 0) return "signaling";
  if (name == "pc-link-recv" || name == "link-reader") return "link";
  if (name.rfind("udpconnectors_", 0) == 0) return "caller";  // the benchmark's own threads
  return "stack_other";
}

// CPU seconds of each live thread (by id), with its group.
std::map<std::string, std::pair<std::string, double>> ThreadCPUSeconds() {
  std::map<std::string, std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream sched(task.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (!std::getline(comm, name) || !(sched >> ns)) continue;
    out[task.path().filename().string()] = {ThreadGroup(name), ns * 1e-9};
  }
  return out;
}

// Per group: what the threads alive at both ends (or started since) spent in between.
std::map<std::string, double> ByGroup(const std::map<std::string, std::pair<std::string, double>>& before,
                                      const std::map<std::string, std::pair<std::string, double>>& after) {
  std::map<std::string, double> out;
  for (const char* g : {"network", "worker", "signaling", "stack_other", "link", "caller"}) out[g] = 0;
  for (const auto& [tid, now] : after) {
    auto it = before.find(tid);
    out[now.first] += now.second - (it == before.end() ? 0 : it->second.second);
  }
  return out;
}

// Counts what arrives, under any SSRC.
class CountingWriter final : public Writer {
 public:
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet& packet) override {
    benchmark::DoNotOptimize(packet.Payload.data());
    count_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = "counting";
  std::atomic<std::uint64_t> count_{0};
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One of this process's offerers connected to one of its answerers.
struct Pair {
  UDPConnManager offers{logger::Sugared(), 1500, 0, 0, nullptr};
  UDPConnManager answers{logger::Sugared(), 1500, 0, 0, nullptr};
  std::shared_ptr<PCOfferer> offerer;
  std::shared_ptr<PCAnswerer> answerer;

  explicit Pair(WriteMode answererMode) {
    UseLoopbackOnlyForICE();
    auto o = offers.AddUdpConnectorOffererPC("peer", {});
    if (!o.ok()) return;
    auto a = answers.AddUdpConnectorAnswererPC("peer", o->offer, answererMode, {});
    if (!a.ok()) return;
    if (o->link->SetAnswer(*grpcclient::Context::WithTimeout(std::chrono::seconds(10)), a->answer)) return;
    offerer = o->link;
    answerer = a->link;
  }
};

MixedMsg& Chunk(const std::vector<std::uint8_t>& payload) {
  static std::unique_ptr<MixedMsg> msg;
  if (!msg) {
    msg = std::make_unique<MixedMsg>(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(1500, payload.size()));
    for (int i = 0; i < kListeners; ++i) msg->AppendHeader(testing::HeaderWithSSRC(static_cast<std::uint32_t>(i + 1)));
  }
  return *msg;
}

void Report(benchmark::State& state, double cpu, std::uint64_t items) {
  state.counters["cpu_us_per_item"] = items ? cpu * 1e6 / static_cast<double>(items) : 0;
  state.counters["items"] = static_cast<double>(items);
}

void ReportThreads(benchmark::State& state, const std::map<std::string, double>& busy,
                   const std::map<std::string, double>& idle, double idleSeconds, std::uint64_t items) {
  for (const auto& [group, seconds] : busy) {
    const double own = seconds - idle.at(group) * idleSeconds;
    state.counters["us_" + group] = items ? own * 1e6 / static_cast<double>(items) : 0;
  }
}


// Sends burst items per 20 ms tick for one second per iteration, then waits for the last of
// them; reports CPU per arrived item and the share lost.
void RunTicks(benchmark::State& state, const std::function<void()>& sendOne, const std::function<std::uint64_t()>& arrived,
              std::uint64_t perItem = 1) {
  const int burst = static_cast<int>(state.range(0));
  // What the process spends in a second of ticks with nothing to send (the pacing itself, the
  // links' keepalives): taken off, so the figure is the traffic's own.
  const double idle0 = ProcessCPUSeconds();
  const auto idleThreads0 = ThreadCPUSeconds();
  {
    auto at = std::chrono::steady_clock::now();
    for (int t = 0; t < kBatch; ++t) std::this_thread::sleep_until(at += std::chrono::milliseconds(20));
  }
  const double idlePerSecond = ProcessCPUSeconds() - idle0;
  const auto idleByGroup = ByGroup(idleThreads0, ThreadCPUSeconds());
  std::uint64_t sent = 0;
  const std::uint64_t before = arrived();
  const double cpu0 = ProcessCPUSeconds();
  const auto threads0 = ThreadCPUSeconds();
  for (auto _ : state) {
    auto at = std::chrono::steady_clock::now();
    for (int t = 0; t < kBatch; ++t) {
      for (int i = 0; i < burst; ++i) sendOne();
      sent += static_cast<std::uint64_t>(burst);
      at += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(at);
    }
    const std::uint64_t want = before + sent * perItem;
    std::uint64_t seen = arrived();
    WaitFor([&] {
      if (arrived() >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::uint64_t now = arrived();
      const bool stalled = now == seen;
      seen = now;
      return stalled;
    });
  }
  const double cpu = ProcessCPUSeconds() - cpu0 - idlePerSecond * static_cast<double>(state.iterations());
  const auto busyByGroup = ByGroup(threads0, ThreadCPUSeconds());
  const std::uint64_t got = (arrived() - before) / perItem;
  Report(state, cpu, got);
  ReportThreads(state, busyByGroup, idleByGroup, static_cast<double>(state.iterations()), got);
  state.counters["lost_share"] = sent ? 1.0 - static_cast<double>(got) / static_cast<double>(sent) : 0;
}

// ---- chunks from the hub to an SFU ----

void BM_SendChunk_DirectUDP(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(kPayload, 0x11);
  const MixedMsg& msg = Chunk(payload);
  // The SFU: reads the datagrams and splits them as a peer would.
  tools::testkit::UDPPeer sfu;
  testing::FakeLink sfuSide;
  auto writer = std::make_shared<CountingWriter>();
  (void)sfuSide.AddRemoteWriter(1, writer);  // as on the WebRTC side: one delivery per chunk
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    RoutingScratch scratch;
    RefusalTeller refusals{logger::Sugared(), "datagram"};
    while (!stop) {
      auto d = sfu.Receive(std::chrono::milliseconds(20));
      if (d) (void)ProcessMsgFromMixhall(sfuSide, refusals, rtp::SharedBytes::Copy(d->bytes), scratch);
    }
  });
  auto ports = std::make_shared<portgetter::FreePortGetter>(42000, 42999, 1);
  auto link = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  if (!link.ok()) {
    state.SkipWithError(link.error().Text().c_str());
    stop = true;
    reader.join();
    return;
  }
  RunTicks(state, [&] { (void)link->link->WriteData(msg); }, [&] { return writer->Count(); });
  link->link->Stop();
  stop = true;
  reader.join();
}
BENCHMARK(BM_SendChunk_DirectUDP)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(10)->Iterations(kIterations)->UseRealTime();

void BM_SendChunk_DataChannel(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(kPayload, 0x11);
  const MixedMsg& msg = Chunk(payload);
  Pair pair(kWriteModeDCH);
  if (!pair.answerer) {
    state.SkipWithError("no connection");
    return;
  }
  // The offerer stands in for the SFU: it routes each chunk's headers to its writers.
  auto writer = std::make_shared<CountingWriter>();
  (void)pair.offerer->AddRemoteWriter(1, writer);
  WaitFor([&] { return !pair.answerer->WriteData(msg); });  // until the channel is open
  WaitFor([&] { return writer->Count() > 0; });
  // The offerer routes by SSRC and takes one writer (track mode): one delivery per chunk.
  RunTicks(state, [&] { (void)pair.answerer->WriteData(msg); }, [&] { return writer->Count(); });
}
BENCHMARK(BM_SendChunk_DataChannel)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(10)->Iterations(kIterations)->UseRealTime();

// ---- packets from a peer to the hub ----

rtp::Packet OpusPacket(std::uint16_t seq, const std::vector<std::uint8_t>& payload) {
  rtp::Packet p;
  p.Header = testing::HeaderWithSSRC(5, seq);
  p.Payload = rtp::SharedBytes::Borrow(payload);
  return p;
}

void BM_ReceivePacket_DirectUDP(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(kPayload, 0x22);
  tools::testkit::UDPPeer sfu;
  auto ports = std::make_shared<portgetter::FreePortGetter>(43000, 43999, 1);
  auto link = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  if (!link.ok()) {
    state.SkipWithError(link.error().Text().c_str());
    return;
  }
  auto writer = std::make_shared<CountingWriter>();
  (void)link->link->AddRemoteWriter(5, writer);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int i = 0; i < kBatch; ++i) datagrams.push_back(OpusPacket(static_cast<std::uint16_t>(i), payload).Marshal().value());
  std::size_t next = 0;
  RunTicks(state, [&] { sfu.SendTo(link->port, datagrams[next++ % datagrams.size()]); }, [&] { return writer->Count(); });
  link->link->Stop();
}
BENCHMARK(BM_ReceivePacket_DirectUDP)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(10)->Iterations(kIterations)->UseRealTime();

// The server's logger (JSON, info), each line one write to /dev/null.
logger::Sugared NullDeviceLogger() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger::Config cfg;
  cfg.Level = "info";
  cfg.Encoding = "json";
  cfg.ServiceName = "mixhall";
  logger::Options opts;
  opts.sink = [](std::string_view line) { (void)!::write(fd, line.data(), line.size()); };
  return logger::NewLogger(cfg, std::move(opts))->ZapLogger().Named("mixhall");
}

void BM_ReceiveRefused_DirectUDP(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(kPayload, 0x22);
  constexpr int kRefusedPerItem = 10;
  tools::testkit::UDPPeer sfu;
  auto ports = std::make_shared<portgetter::FreePortGetter>(44000, 44999, 1);
  auto link = CreateDirectUDPAnswerer(1500, NullDeviceLogger(), ports, sfu.Address());
  if (!link.ok()) {
    state.SkipWithError(link.error().Text().c_str());
    return;
  }
  auto writer = std::make_shared<CountingWriter>();
  (void)link->link->AddRemoteWriter(5, writer);
  std::vector<std::vector<std::uint8_t>> packets, refused;
  for (int i = 0; i < kBatch; ++i) packets.push_back(OpusPacket(static_cast<std::uint16_t>(i), payload).Marshal().value());
  for (int i = 0; i < kRefusedPerItem; ++i) {
    if (i % 2 == 0) {
      refused.push_back(std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i)));  // version 0: not RTP
    } else {
      rtp::Packet p = OpusPacket(static_cast<std::uint16_t>(i), payload);
      p.Header.SSRC = 1000 + static_cast<std::uint32_t>(i);  // no writer has it
      refused.push_back(p.Marshal().value());
    }
  }
  std::size_t next = 0;
  RunTicks(state, [&] {
    for (const auto& r : refused) sfu.SendTo(link->port, r);
    sfu.SendTo(link->port, packets[next++ % packets.size()]);
  }, [&] { return writer->Count(); });
  link->link->Stop();
}
BENCHMARK(BM_ReceiveRefused_DirectUDP)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(10)->Iterations(kIterations)->UseRealTime();

void BM_ReceivePacket_Track(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(kPayload, 0x22);
  Pair pair(kWriteModeTrack);
  if (!pair.answerer) {
    state.SkipWithError("no connection");
    return;
  }
  auto writer = std::make_shared<CountingWriter>();
  (void)pair.answerer->AddRemoteWriter(5, writer);
  // The hub's timeline: one 20 ms Opus frame (960 samples at 48 kHz) and one sequence number
  // further per packet, the warm-up's packets included.
  rtp::Header header = testing::HeaderWithSSRC(5, 0);
  const auto sendOne = [&] {
    (void)pair.offerer->WriteRTP(header, payload);
    ++header.SequenceNumber;
    header.Timestamp += 960;
  };
  WaitFor([&] {
    sendOne();
    return writer->Count() > 0;
  });
  RunTicks(state, sendOne, [&] { return writer->Count(); });
}
BENCHMARK(BM_ReceivePacket_Track)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(10)->Iterations(kIterations)->UseRealTime();

}  // namespace
}  // namespace udpconnectors

BENCHMARK_MAIN();
