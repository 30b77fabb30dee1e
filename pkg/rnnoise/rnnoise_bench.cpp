// One 10 ms block through the wrapper (scaling, lock, copies, trap guard) against the bare
// module call on the same input, so their ratio is the wrapper's overhead.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/rnnoise/rnnoise.h"
#include "pkg/rnnoise/wasm_shim.h"
#include "rnn.h"

namespace {

// Seeded with 1, so every run feeds the same blocks: Gaussian noise of deviation 0.05 over a sine
// of amplitude 0.3.
std::vector<float> noisyBlocks(std::size_t blocks) {
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> out(blocks * rnnoise::kFrameSize);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = dist(gen) + 0.3f * std::sin(float(i) * 0.05f);
  return out;
}

constexpr std::size_t kBlocks = 100;

void BM_Wrapper(benchmark::State& st) {
  // One slot gives the single state its own module.
  rnnoise::ModulePool pool(1);
  auto dn = rnnoise::Rnnoise::New(pool);
  if (!dn.ok()) {
    st.SkipWithError(dn.error().Text().c_str());
    return;
  }
  const auto source = noisyBlocks(kBlocks);
  std::vector<float> block(rnnoise::kFrameSize);
  std::size_t i = 0;
  for (auto _ : st) {
    // The block is reloaded every iteration because ProcessFrame leaves it scaled to 16-bit range;
    // i cycles over the 100 source blocks.
    std::copy_n(source.begin() + (i % kBlocks) * rnnoise::kFrameSize, rnnoise::kFrameSize, block.begin());
    auto p = dn.value()->ProcessFrame(block, block);
    benchmark::DoNotOptimize(p);
    ++i;
  }
}
BENCHMARK(BM_Wrapper);

void BM_RawModule(benchmark::State& st) {
  auto module = rnnoise::Module::Create();
  if (!module.ok()) {
    st.SkipWithError(module.error().Text().c_str());
    return;
  }
  auto state = module.value()->CreateState();
  if (!state.ok()) {
    st.SkipWithError(state.error().Text().c_str());
    return;
  }
  rnn_shim_module* m = module.value()->RawForBenchmark();
  auto* inst = static_cast<Z_rnn_instance_t*>(rnn_shim_instance(m));
  auto source = noisyBlocks(kBlocks);
  // Scaled once up front, as the wrapper scales each block, so both benchmarks give the model the
  // same values.
  for (auto& v : source) v *= 32768.0f;
  std::size_t i = 0;
  for (auto _ : st) {
    std::copy_n(source.begin() + (i % kBlocks) * rnnoise::kFrameSize, rnnoise::kFrameSize, rnn_shim_in(m));
    // Calls the translated entry point directly with the state and the shim's buffer offsets. This
    // skips the lock, clamping, trap check and output copy; the result stays in the shim's output
    // buffer.
    float p = Z_rnnZ_j(inst, state.value(), rnn_shim_out_offset(m), rnn_shim_in_offset(m));
    benchmark::DoNotOptimize(p);
    ++i;
  }
  module.value()->DestroyState(state.value());
}
BENCHMARK(BM_RawModule);

}  // namespace

BENCHMARK_MAIN();
