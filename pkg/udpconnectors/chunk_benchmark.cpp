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

void BM_ProcessChunk(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload(160, 0x11);
  const auto chunks = Message(static_cast<std::size_t>(state.range(0)), payload).Marshall();
  std::vector<rtp::SharedBytes> data;
  for (const auto& c : chunks) data.push_back(rtp::SharedBytes::Copy(c));
  testing::FakeLink link;
  auto writer = std::make_shared<testing::RecordingWriter>();
  (void)link.AddRemoteWriter(0xFFFFFFFF, writer);  // every header is an unknown SSRC: routing cost only
  logger::Sugared log;
  for (auto _ : state) {
    for (const auto& d : data) benchmark::DoNotOptimize(ProcessMsgFromMixhall(link, log, d));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessChunk)->Arg(10)->Arg(100);

}  // namespace
}  // namespace udpconnectors

BENCHMARK_MAIN();
