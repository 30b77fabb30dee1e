/*
 * Exercises Rnnoise through its public methods, each test building its own ModulePool when module
 * sharing matters and the default pool otherwise. The tests check size refusals, recovery of
 * denoisers after a trap in their shared module, Close, input scaling and NaN handling, and
 * in-place processing. They also check that states sharing modules across threads match lone runs
 * bit for bit, and that Close can race a running block. Helpers make denoisers, coloured noise and
 * block energy. A speech test is built only when RNNOISE_TEST_SPEECH names a raw 16-bit speech
 * file.
 */
#include "pkg/rnnoise/rnnoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rnnoise {
namespace {

// Records a failure without stopping the test and returns null, so callers assert non-null before
// use.
std::unique_ptr<Rnnoise> mustNew(ModulePool& pool = ModulePool::Default()) {
  auto r = Rnnoise::New(pool);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : nullptr;
}

std::vector<float> noise(std::size_t n, float sigma, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<float> out(n);
  // A one-pole low-pass gives a steady, slightly coloured noise like a fan or a room.
  float prev = 0;
  for (auto& v : out) {
    // With feedback 0.6 the steady variance is sigma² / (1 − 0.36), about 1.56 sigma², so the RMS
    // is about 1.25 sigma.
    prev = 0.6f * prev + dist(gen);
    v = prev;
  }
  return out;
}

// Accumulates in double so that rounding over a 480-sample block stays small.
double energy(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return e;
}

TEST(RnnoiseTest, RefusesBlocksThatAreNot480Samples) {
  struct Case {
    const char* name;
    std::size_t outLen, inLen;
    const customErrors::Error& want;
  };
  // The first case has both sizes wrong and expects ErrOutLen, because the output length is
  // checked first.
  const Case cases[] = {
      {"both short: output is checked first", 479, 479, ErrOutLen},
      {"short output", 479, 480, ErrOutLen},
      {"long output", 481, 480, ErrOutLen},
      {"short input", 480, 479, ErrInLen},
      {"empty input", 480, 0, ErrInLen},
  };
  auto dn = mustNew();
  ASSERT_NE(dn, nullptr);
  for (const auto& c : cases) {
    std::vector<float> out(c.outLen), in(c.inLen, 0.25f);
    auto r = dn->ProcessFrame(out, in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.want.Text()) << c.name;
    // Passes only because both lengths are checked before the input is scaled in place.
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](float v) { return v == 0.25f; }))
        << c.name << ": a refused block must not be touched";
  }
}

// A trap breaks the whole module its state lives in. The denoisers bound to that module must
// go on (afresh, in a new module) from their next block instead of failing for the rest of
// their tracks.
TEST(RnnoiseTest, DenoisersOfATrappedModuleGoOnInAFreshOne) {
  // With one slot, a, b and the injector all get states in the same module.
  ModulePool pool(1);  // every state shares the one module
  auto a = mustNew(pool);
  auto b = mustNew(pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto injector = pool.Acquire();
  ASSERT_TRUE(injector.ok()) << injector.error().Text();
  // A weak_ptr, so holding it does not keep the broken module alive.
  std::weak_ptr<Module> trapped = injector->module;
  const std::vector<float> speechLike = noise(kFrameSize, 0.2f, 7);
  std::vector<float> out(kFrameSize), in = speechLike;
  ASSERT_TRUE(a->ProcessFrame(out, in).ok());

  // The injected trap: a block of a state pointer outside the module's memory.
  std::vector<float> block(kFrameSize);
  ASSERT_FALSE(injector->module->Process(0xFFFFFF00u, block.data(), block.data()).ok());
  ASSERT_TRUE(injector->module->Broken());
  // Dropping the injector's state and reference leaves a and b as the only holders of the broken
  // module.
  injector->module->DestroyState(injector->state);
  injector->module.reset();

  // a's first block sees the broken module and rebinds; the pool fills the broken slot with a new
  // module and a's state goes there. b's rebind then finds that slot healthy with load 1 and joins
  // the same new module.
  for (Rnnoise* dn : {a.get(), b.get()}) {
    for (int i = 0; i < 3; ++i) {
      in = speechLike;
      auto p = dn->ProcessFrame(out, in);
      ASSERT_TRUE(p.ok()) << "block " << i << ": " << p.error().Text();
      EXPECT_GE(*p, 0.0f);
      EXPECT_LE(*p, 1.0f);
    }
    // This is the energy of each denoiser's last output block of noise with sigma 0.2.
    EXPECT_GT(energy(out.data(), out.size()), 0.0) << "the new state denoises, it does not mute";
  }
  // Once both rebinds have released the broken module, no holder is left.
  EXPECT_TRUE(trapped.expired()) << "the broken module is let go once no state is bound to it";
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(b->Close().ok());
}

TEST(RnnoiseTest, CloseEndsTheDenoiser) {
  auto dn = mustNew();
  ASSERT_NE(dn, nullptr);
  std::vector<float> block(kFrameSize, 0.1f);
  ASSERT_TRUE(dn->ProcessFrame(block, block).ok());

  EXPECT_TRUE(dn->Close().ok());
  auto r = dn->ProcessFrame(block, block);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "not init");
  // Even a malformed block reports the closed state first.
  std::vector<float> shortBlock(479);
  // The closed check comes before the length checks.
  EXPECT_EQ(dn->ProcessFrame(shortBlock, shortBlock).error().Text(), "not init");

  auto again = dn->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.Text(), "denoise state is nil");
}

TEST(RnnoiseTest, ScalesInputToInt16RangeAndClampsOutput) {
  auto dn = mustNew();
  ASSERT_NE(dn, nullptr);
  std::vector<float> in(kFrameSize), out(kFrameSize);
  // An overdriven square wave over many blocks: the input clamps, the output stays in [-1, 1].
  for (int block = 0; block < 50; ++block) {
    // (i / 24) % 2 gives a square wave with a period of 48 samples. Traced: 1.5 × 32768 = 49152
    // clamps to 32767, −1.5 clamps to −32768, and 0.5 becomes 16384.
    for (std::size_t i = 0; i < kFrameSize; ++i) in[i] = (i / 24) % 2 ? 1.5f : -1.5f;
    in[0] = 0.5f;
    in[1] = -1.0f;
    in[2] = std::numeric_limits<float>::quiet_NaN();
    auto r = dn->ProcessFrame(out, in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_GE(r.value(), 0.0f);
    EXPECT_LE(r.value(), 1.0f);

    // The input is read back because ProcessFrame leaves it scaled to 16-bit range.
    EXPECT_EQ(in[0], 16384.0f);
    EXPECT_EQ(in[1], -32768.0f);
    EXPECT_EQ(in[2], 0.0f) << "NaN must enter the model as silence";
    EXPECT_EQ(in[24], 32767.0f) << "1.5 enters as 32767";
    EXPECT_EQ(in[3], -32768.0f) << "-1.5 enters as -32768";
    for (float v : out) {
      ASSERT_FALSE(std::isnan(v));
      ASSERT_GE(v, -1.0f);
      ASSERT_LE(v, 1.0f);
    }
  }
}

TEST(RnnoiseTest, InPlaceEqualsSeparateBuffers) {
  // Separate one-slot pools give each denoiser its own fresh module, so the two states see
  // identical histories.
  ModulePool poolA(1), poolB(1);
  auto a = mustNew(poolA), b = mustNew(poolB);
  ASSERT_TRUE(a && b);
  auto signal = noise(kFrameSize * 20, 0.1f, 7);
  for (std::size_t off = 0; off < signal.size(); off += kFrameSize) {
    std::vector<float> inPlace(signal.begin() + off, signal.begin() + off + kFrameSize);
    std::vector<float> in = inPlace, out(kFrameSize);
    auto pa = a->ProcessFrame(inPlace, inPlace);
    auto pb = b->ProcessFrame(out, in);
    ASSERT_TRUE(pa.ok() && pb.ok());
    EXPECT_EQ(pa.value(), pb.value());
    ASSERT_EQ(inPlace, out);
  }
}

// Denoisers that share a module, or run on several threads at once, must each behave as if
// alone: same probabilities and samples, bit for bit.
TEST(RnnoiseTest, SharedModulesAndThreadsDoNotMixStates) {
  constexpr int kDenoisers = 6;
  constexpr int kBlocks = 60;
  std::vector<std::vector<float>> inputs;
  // Each denoiser gets its own seed and level, so crossed states would show up as mismatches.
  for (int d = 0; d < kDenoisers; ++d) inputs.push_back(noise(kFrameSize * kBlocks, 0.05f + 0.02f * d, 100 + d));

  auto run = [&](Rnnoise& dn, int d, std::vector<float>& samples, std::vector<float>& probs) {
    samples = inputs[d];
    probs.clear();
    for (int b = 0; b < kBlocks; ++b) {
      // Denoised in place, so samples ends up holding the output track.
      std::span<float> block(samples.data() + b * kFrameSize, kFrameSize);
      auto p = dn.ProcessFrame(block, block);
      ASSERT_TRUE(p.ok()) << p.error().Text();
      probs.push_back(p.value());
    }
  };

  // Reference: every denoiser alone in its own module.
  std::vector<std::vector<float>> refSamples(kDenoisers), refProbs(kDenoisers);
  for (int d = 0; d < kDenoisers; ++d) {
    // own is declared before dn, so dn is destroyed first, as the pool must outlive its denoisers.
    ModulePool own(1);
    auto dn = mustNew(own);
    ASSERT_NE(dn, nullptr);
    run(*dn, d, refSamples[d], refProbs[d]);
  }

  // Least-loaded picking alternates slot 0, slot 1, slot 0 and so on, giving three states per
  // module.
  ModulePool shared(2);  // three states per module
  std::vector<std::unique_ptr<Rnnoise>> dns;
  for (int d = 0; d < kDenoisers; ++d) {
    dns.push_back(mustNew(shared));
    ASSERT_NE(dns.back(), nullptr);
  }
  std::vector<std::vector<float>> samples(kDenoisers), probs(kDenoisers);
  std::vector<std::thread> threads;
  // Each thread writes only its own samples[d] and probs[d]; the shared inputs are only read.
  for (int d = 0; d < kDenoisers; ++d) threads.emplace_back([&, d] { run(*dns[d], d, samples[d], probs[d]); });
  for (auto& t : threads) t.join();

  for (int d = 0; d < kDenoisers; ++d) {
    EXPECT_EQ(probs[d], refProbs[d]) << "denoiser " << d;
    EXPECT_EQ(samples[d], refSamples[d]) << "denoiser " << d;
  }
}

// Close may land before, during or between the worker's blocks. A block after Close fails with
// "not init" and the worker stops; otherwise the worker finishes all 30 blocks. Twenty rounds
// reuse the same two-slot pool.
TEST(RnnoiseTest, CloseWaitsForARunningBlockAndManyDenoisersComeAndGo) {
  ModulePool pool(2);
  for (int round = 0; round < 20; ++round) {
    auto dn = mustNew(pool);
    ASSERT_NE(dn, nullptr);
    // Captures dn by reference; dn outlives the join.
    std::thread worker([&] {
      std::vector<float> block(kFrameSize);
      for (int i = 0; i < 30; ++i) {
        std::fill(block.begin(), block.end(), 0.01f * (i % 7));
        auto r = dn->ProcessFrame(block, block);
        if (!r.ok()) {
          EXPECT_EQ(r.error().Text(), "not init");
          return;
        }
      }
    });
    EXPECT_TRUE(dn->Close().ok());
    worker.join();
  }
}

#ifdef RNNOISE_TEST_SPEECH
// The file size comes from tellg after opening at the end. Samples are read as native 16-bit
// values and normalised so the loudest reaches 0.5; an all-zero file gives silence.
std::vector<float> readSpeech() {
  std::vector<float> out;
  std::ifstream g(RNNOISE_TEST_SPEECH, std::ios::binary | std::ios::ate);
  auto bytes = static_cast<std::size_t>(g.tellg());
  g.seekg(0);
  std::vector<std::int16_t> s(bytes / 2);
  g.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
  float peak = 0;
  for (auto v : s) peak = std::max(peak, std::abs(v / 32768.0f));
  for (auto v : s) out.push_back(peak > 0 ? 0.5f * (v / 32768.0f) / peak : 0.0f);
  return out;
}

// Speech between stretches of steady noise: the probability tells the two apart and the
// noise loses most of its energy.
TEST(RnnoiseTest, TellsSpeechFromNoiseAndRemovesNoise) {
  auto speech = readSpeech();
  ASSERT_GT(speech.size(), 48000u) << "test speech missing or too short";
  // Two seconds of 48 kHz noise come before and after the speech.
  constexpr std::size_t kLead = 48000 * 2, kTail = 48000 * 2;
  // Rounding down to whole blocks drops at most 479 samples, all from the tail, so the speech
  // always fits.
  std::size_t total = (kLead + speech.size() + kTail) / kFrameSize * kFrameSize;
  std::vector<float> clean(total, 0.0f);
  std::copy(speech.begin(), speech.end(), clean.begin() + kLead);
  auto mixed = noise(total, 0.02f, 42);
  for (std::size_t i = 0; i < total; ++i) mixed[i] += clean[i];
  // Keeps the noisy input, since mixed is denoised in place.
  const std::vector<float> input = mixed;

  auto dn = mustNew();
  ASSERT_NE(dn, nullptr);
  double speechProb = 0, noiseProb = 0;
  int speechBlocks = 0, noiseBlocks = 0;
  double noiseIn = 0, noiseOut = 0, speechClean = 0, speechOut = 0;
  // 0.01² × 480 = 0.048, the energy of a block whose clean RMS is 0.01.
  const double speechFloor = 0.01 * 0.01 * kFrameSize;  // clean block RMS above -40 dBFS
  for (std::size_t off = 0; off < total; off += kFrameSize) {
    std::span<float> block(mixed.data() + off, kFrameSize);
    auto p = dn->ProcessFrame(block, block);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    double cleanEnergy = energy(clean.data() + off, kFrameSize);
    // Only blocks starting half a second after the speech ends count as noise. Other quiet blocks,
    // including the lead, are left out of both averages.
    bool noiseOnly = off >= kLead + speech.size() + 48000 / 2;  // tail, past any speech decay
    if (cleanEnergy > speechFloor) {
      speechProb += p.value();
      ++speechBlocks;
      speechClean += cleanEnergy;
      // Denoised speech blocks are compared with the clean speech energy, not with the noisy
      // input.
      speechOut += energy(mixed.data() + off, kFrameSize);
    } else if (noiseOnly) {
      noiseProb += p.value();
      ++noiseBlocks;
      noiseIn += energy(input.data() + off, kFrameSize);
      noiseOut += energy(mixed.data() + off, kFrameSize);
    }
  }
  ASSERT_GT(speechBlocks, 50);
  ASSERT_GT(noiseBlocks, 100);
  speechProb /= speechBlocks;
  noiseProb /= noiseBlocks;
  // Stores the measures in the test report even when the expectations pass.
  RecordProperty("speech_probability", std::to_string(speechProb));
  RecordProperty("noise_probability", std::to_string(noiseProb));
  RecordProperty("noise_energy_ratio", std::to_string(noiseOut / noiseIn));
  RecordProperty("speech_energy_ratio", std::to_string(speechOut / speechClean));
  EXPECT_GT(speechProb, 0.5) << "noise " << noiseProb;
  EXPECT_LT(noiseProb, 0.2) << "speech " << speechProb;
  EXPECT_GT(speechProb - noiseProb, 0.4);
  // A ratio of 0.1 is a drop of 10 dB.
  EXPECT_LT(noiseOut / noiseIn, 0.1) << "the noise must drop by more than 10 dB";
  EXPECT_GT(speechOut / speechClean, 0.3) << "the speech itself must survive";
}
#else
// Keeps the same test name, so a build without the speech file reports it as skipped.
TEST(RnnoiseTest, TellsSpeechFromNoiseAndRemovesNoise) {
  GTEST_SKIP() << "espeak-ng or sox was missing when the test was built";
}
#endif

}  // namespace
}  // namespace rnnoise
