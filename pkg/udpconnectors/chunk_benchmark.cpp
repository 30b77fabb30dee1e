#include <map>
#include <memory>
// Cost of framing one tick's all-mix for N listeners of one SFU, and of reading such chunks.
#include <benchmark/benchmark.h>

#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/routing.h"
#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

MixedMsg& Message(std::size_t listeners, const std::vector<std::uint8_t>& payload) {
  static std::map<std::size_t, std::unique_ptr<MixedMsg>> cache;
  auto& slot = cache[listeners];
  if (!slot) {
    slot = std::make_unique<MixedMsg>(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(1500, payload.size()));
    for (std::size_t i = 0; i < listeners; ++i) slot->AppendHeader(testing::HeaderWithSSRC(static_cast<std::uint32_t>(i + 1)));
  }
  return *slot;
}

void BM_ForEachChunk(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(160, 0x11);
  const MixedMsg& msg = Message(static_cast<std::size_t>(state.range(0)), payload);
  std::vector<std::uint8_t> scratch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    msg.ForEachChunk(scratch, [&](std::span<const std::uint8_t> c) { bytes += c.size(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ForEachChunk)->Arg(10)->Arg(100)->Arg(1000);

// Args: headers per message; 1 to reuse the reader's scratch, 0 to parse afresh each time.
void BM_ProcessChunk(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(160, 0x11);
  const auto chunks = Message(static_cast<std::size_t>(state.range(0)), payload).Marshall();
  std::vector<rtp::SharedBytes> data;
  for (const auto& c : chunks) data.push_back(rtp::SharedBytes::Copy(c));
  testing::FakeLink link;
  auto writer = std::make_shared<testing::RecordingWriter>();
  (void)link.AddRemoteWriter(0xFFFFFFFF, writer);  // every header is an unknown SSRC: routing cost only
  RefusalTeller refusals{logger::Sugared(), "datagram"};
  RoutingScratch scratch;
  const bool reuse = state.range(1) != 0;
  for (auto _ : state) {
    for (const auto& d : data)
      benchmark::DoNotOptimize(reuse ? ProcessMsgFromMixhall(link, refusals, d, scratch) : ProcessMsgFromMixhall(link, refusals, d));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessChunk)->ArgsProduct({{10, 100}, {0, 1}});

// One SFU audio packet (two CSRCs, a header extension) routed to a writer that keeps nothing;
// arg 1 reuses the reader's scratch, arg 0 parses into a new packet each time.
class DiscardingWriter final : public Writer {
 public:
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet& packet) override {
    benchmark::DoNotOptimize(packet.Payload.data());
    return {};
  }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = "discarding";
};

void BM_ProcessUserPacket(benchmark::State& state) {
  rtp::Packet p;
  p.Header = testing::HeaderWithSSRC(5, 1);
  p.Header.CSRC = {7, 8};
  p.Header.Extension = true;
  p.Header.ExtensionPayload = {0x10, 0x7F, 0x22, 1, 2, 3, 0, 0};
  const std::vector<std::uint8_t> payload(80, 0x42);
  p.Payload = rtp::SharedBytes::Borrow(payload);
  const auto data = rtp::SharedBytes::Take(p.Marshal().value());
  testing::FakeLink link;
  (void)link.AddRemoteWriter(5, std::make_shared<DiscardingWriter>());
  RefusalTeller refusals{logger::Sugared(), "datagram"};
  RoutingScratch scratch;
  const bool reuse = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reuse ? ProcessMsgFromUser(link, refusals, data, scratch) : ProcessMsgFromUser(link, refusals, data));
  }
}
BENCHMARK(BM_ProcessUserPacket)->Arg(0)->Arg(1);

}  // namespace
}  // namespace udpconnectors

BENCHMARK_MAIN();
