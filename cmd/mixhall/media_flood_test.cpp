// The server binary under a flood of datagrams that its direct link refuses (not RTP, RTP for an
// SSRC no track has), sent from the SFU's own address beside a real talker, while its log goes
// to a pipe that is emptied slowly: what a listener hears, and what the log holds.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/mixhall/process_testkit.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "internal/pkg/mixhall/fake_controller.h"
#include "internal/pkg/mixhall/fake_sfu.h"
#include "pkg/neteq/test_codecs.h"

namespace {

using Clock = std::chrono::system_clock;  // the kernel's arrival stamps are on it
using mixhall::testkit::FakeController;
using mixhall::testkit::FakeSFU;
using mixhall::testkit::Speaker;

constexpr std::uint32_t kTalkerHears = 11, kTalkerTrack = 101, kListener = 14;
constexpr double kTone = 440, kAmplitude = 0.25;
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kWarmUp = std::chrono::seconds(1);  // the jitter buffer settles
constexpr auto kPhase = std::chrono::seconds(3);   // without the flood, then with it
constexpr int kFloodPerSecond = 50000;
constexpr std::size_t kLogBytesPerSecond = 2 << 20;  // a log shipper under pressure

// What a listener should not notice: a packet every tick, with no gap a jitter buffer could
// not cover, and the tone at about the level it has without the flood.
constexpr double kTicksCovered = 0.9;
constexpr auto kLargestGap = std::chrono::milliseconds(200);
constexpr double kLevelKept = 0.8;

std::chrono::nanoseconds Now() { return Clock::now().time_since_epoch(); }

// Every packet the SFU received for each listener, with the kernel's arrival time.
class Heard {
 public:
  struct Packet {
    std::uint32_t timestamp;
    std::vector<std::uint8_t> payload;
    std::chrono::nanoseconds arrival;
  };

  FakeSFU::OnPacket Sink() {
    return [this](const rtp::Header& h, std::span<const std::uint8_t> payload, std::chrono::nanoseconds arrival) {
      std::lock_guard lock(mu_);
      packets_[h.SSRC].push_back({h.Timestamp, {payload.begin(), payload.end()}, arrival});
    };
  }
  // Those of ssrc that arrived in [from, to).
  std::vector<Packet> Between(std::uint32_t ssrc, std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    std::lock_guard lock(mu_);
    std::vector<Packet> out;
    auto it = packets_.find(ssrc);
    if (it == packets_.end()) return out;
    for (const Packet& p : it->second)
      if (p.arrival >= from && p.arrival < to) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::vector<Packet>> packets_;  // guarded by mu_
};

// What a listener heard over one stretch of time.
struct Hearing {
  std::size_t packets = 0;
  std::chrono::milliseconds largestGap{0};  // between arrivals, and from the stretch's ends
  double level = 0;                         // of the tone, full scale 1

  std::string Text() const {
    std::ostringstream s;
    s << packets << " packets, largest gap " << largestGap.count() << " ms, tone level " << level;
    return s.str();
  }
};

// Each packet is decoded at its RTP time, so what never came stays silent and lowers the level
// as a listener would hear it.
Hearing Judge(std::vector<Heard::Packet> packets, std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  Hearing h;
  h.packets = packets.size();
  std::chrono::nanoseconds last = from, gap{0};
  for (const auto& p : packets) {
    gap = std::max(gap, p.arrival - last);
    last = p.arrival;
  }
  gap = std::max(gap, to - last);
  h.largestGap = std::chrono::duration_cast<std::chrono::milliseconds>(gap);
  if (packets.empty()) return h;
  const std::uint32_t origin = packets.front().timestamp;
  std::stable_sort(packets.begin(), packets.end(), [origin](const auto& a, const auto& b) {
    return static_cast<std::int32_t>(a.timestamp - origin) < static_cast<std::int32_t>(b.timestamp - origin);
  });
  auto decoder = neteq::testkit::MakeToneDecoder(neteq::testkit::CaseOf(neteq::CodecType::Opus));
  const std::uint32_t first = packets.front().timestamp;
  std::vector<std::int16_t> audio, frame;
  for (const auto& p : packets) {
    const std::size_t at = static_cast<std::uint32_t>(p.timestamp - first);
    frame.clear();
    if (at > 48000u * 60 || !decoder->Decode(p.payload, frame)) continue;
    if (audio.size() < at + frame.size()) audio.resize(at + frame.size(), 0);
    std::copy(frame.begin(), frame.end(), audio.begin() + static_cast<std::ptrdiff_t>(at));
  }
  h.level = 2 * std::sqrt(audioProcessor::testutil::Power(std::span<const std::int16_t>(audio), kTone, 48000)) / 32767;
  return h;
}

// What the SFU's address sends beside the speakers' audio: bytes that are no RTP, a chunk
// whose count byte is 255, RTCP (a receiver report), RTP for an SSRC no track has.
std::vector<std::vector<std::uint8_t>> Refused() {
  std::vector<std::vector<std::uint8_t>> out;
  out.push_back(std::vector<std::uint8_t>(40, 0x11));
  std::vector<std::uint8_t> chunk(200, 0x22);
  chunk[0] = 255;
  out.push_back(chunk);
  std::vector<std::uint8_t> report = {0x81, 0xC9, 0x00, 0x07};
  report.resize(32, 0x33);
  out.push_back(report);
  Speaker stranger(::proto::OPUS, 9999, 660);
  out.push_back(stranger.Next().Marshal().value());
  return out;
}

// Sends kFloodPerSecond datagrams a second from 127.0.0.1 (a port of its own) to the hub's
// port, evenly in small batches, for kPhase.
std::uint64_t Flood(int port) {
  FakeSFU from(nullptr);
  if (!from.Bound()) return 0;
  const auto kinds = Refused();
  std::vector<FakeSFU::Outgoing> batch;
  std::uint64_t sent = 0, offered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto now = start; now < start + kPhase; now = std::chrono::steady_clock::now()) {
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * kFloodPerSecond);
    batch.clear();
    while (offered < due && batch.size() < 256) batch.push_back({port, kinds[offered++ % kinds.size()]});
    sent += from.SendBatch(batch);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return sent;
}

struct LogLine {
  std::string logger, level, msg;
};

std::vector<LogLine> Lines(const std::string& text) {
  std::vector<LogLine> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      out.push_back({"", "", line});
    } else {
      out.push_back({j.value("logger", ""), j.value("level", ""), j.value("msg", "")});
    }
  }
  return out;
}

// A talker and a listener on one SFU's direct link, 50,000 refused datagrams a second from the
// SFU's address for 3 s, the log emptied at 2 MB/s: the listener hears the talker as it did
// before the flood, and the log tells of the flood in a few lines with the counts.
TEST(MediaFlood, RefusedDatagramsFromTheSfusAddressCostNeitherTheAudioNorTheLog) {
  mixhall::testkit::Launchpad s("mixhall-media-flood", MIXHALL_BINARY, MIXHALL_LOCAL_ENV);
  auto p = s.Run({}, mixhall::testkit::Output::kPipe);
  ASSERT_TRUE(p->Started());
  p->PacePipe(kLogBytesPerSecond);
  ASSERT_TRUE(p->WaitForPipe("Start serve at")) << p->PipeText();
  const std::size_t startUpBytes = p->PipeText().size();

  FakeController control(s.GrpcTarget());
  Heard heard;
  FakeSFU sfu(heard.Sink());
  ASSERT_TRUE(sfu.Bound());
  const std::string event = "ev-flood";
  int port = 0;
  ASSERT_TRUE(control.Launch(event, "mix-flood").ok());
  ASSERT_TRUE(control.ConnectSFUDirect(event, "sfu-flood", sfu.Address(), port).ok());
  // Without noise suppression: a denoiser takes a steady tone for noise.
  ASSERT_TRUE(control.Seat(event, "sfu-flood", "talker", ::proto::OPUS, kTalkerHears, kTalkerTrack).ok());
  ASSERT_TRUE(control.Seat(event, "sfu-flood", "listener", ::proto::OPUS, kListener, 0).ok());

  Speaker talker(::proto::OPUS, kTalkerTrack, kTone, kAmplitude);
  auto next = std::chrono::steady_clock::now();
  auto play = [&](std::chrono::nanoseconds span) {
    const auto until = next + span;
    while (next < until) {
      ASSERT_TRUE(sfu.Send(port, talker.Next().Marshal().value()));
      std::this_thread::sleep_until(next += kTick);
    }
  };
  play(kWarmUp);
  const auto quietFrom = Now();
  play(kPhase);
  const auto floodFrom = Now();
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] { sent = Flood(port); });
  play(kPhase);
  flood.join();
  const auto floodTo = Now();
  ASSERT_GT(sent.load(), 0u) << "no flood went out";

  const Hearing quiet = Judge(heard.Between(kListener, quietFrom, floodFrom), quietFrom, floodFrom);
  const Hearing flooded = Judge(heard.Between(kListener, floodFrom, floodTo), floodFrom, floodTo);
  const auto ticks = static_cast<double>((floodTo - floodFrom) / kTick);
  std::printf("without the flood: %s\nwith it: %s\n", quiet.Text().c_str(), flooded.Text().c_str());
  SCOPED_TRACE("without the flood: " + quiet.Text() + "; with it: " + flooded.Text() + "; " +
               std::to_string(sent.load()) + " datagrams sent");
  ASSERT_GT(quiet.level, 0.5 * kAmplitude) << "the listener did not hear the talker even without the flood";
  EXPECT_GE(static_cast<double>(flooded.packets), kTicksCovered * ticks);
  EXPECT_LE(flooded.largestGap, kLargestGap);
  EXPECT_GE(flooded.level, kLevelKept * quiet.level);

  // The link's stop tells what the last report held back.
  ASSERT_TRUE(control.Terminate(event).ok());
  const std::regex inAll(R"((\d+) in all)");
  ASSERT_TRUE(tools::testkit::Eventually([&] {
    for (const LogLine& l : Lines(p->PipeText()))
      if (l.logger.find("directUDPAnswerer") != std::string::npos && std::regex_search(l.msg, inAll)) return true;
    return false;
  })) << p->PipeText().substr(0, 20000);
  const std::string log = p->PipeText();
  std::vector<LogLine> refusals;
  for (const LogLine& l : Lines(log))
    if (l.logger.find("directUDPAnswerer") != std::string::npos && l.msg.find("refused") != std::string::npos)
      refusals.push_back(l);
  std::string told;
  for (const LogLine& l : refusals) told += l.msg + "\n";
  std::printf("%llu datagrams sent; %zu log bytes after the start-up; told:\n%s",
              static_cast<unsigned long long>(sent.load()), log.size() - startUpBytes, told.c_str());
  // The first refusal at once, then at most one line per 10 s, and one at the stop.
  EXPECT_LE(refusals.size(), 3u) << told;
  EXPECT_LT(log.size() - startUpBytes, std::size_t{64} << 10) << "the flood's lines\n" << log.substr(0, 20000);
  std::smatch m;
  ASSERT_TRUE(!refusals.empty() && std::regex_search(refusals.back().msg, m, inAll)) << told;
  const std::uint64_t refusedInAll = std::stoull(m[1]);
  // The kernel drops what does not fit the socket's buffer while the reader is off its core.
  EXPECT_LE(refusedInAll, sent.load()) << told;
  EXPECT_GE(refusedInAll, sent.load() / 2) << told;
  for (const char* kind : {"not rtp", "unknown ssrc"}) EXPECT_NE(refusals.back().msg.find(kind), std::string::npos) << told;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
