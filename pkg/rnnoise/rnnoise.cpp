#include "pkg/rnnoise/rnnoise.h"

#include <cmath>

namespace rnnoise {

using customErrors::Error;
using customErrors::Result;

const Error ErrNotInit = Error::New("not init");
const Error ErrOutLen = Error::New("len(outData) must be 480");
const Error ErrInLen = Error::New("len(inData) must be 480");
const Error ErrStateNil = Error::New("denoise state is nil");

namespace {

constexpr float kToInt16 = 32768.0f;
constexpr float kFromInt16 = 1.0f / 32768.0f;

// A NaN would spread through the model's recurrent state and spoil every later block of the
// track, so it enters and leaves as silence.
inline float clampOrZero(float v, float lo, float hi) {
  if (std::isnan(v)) return 0.0f;
  return v > hi ? hi : (v < lo ? lo : v);
}

}  // namespace

Result<std::unique_ptr<Rnnoise>> Rnnoise::New(ModulePool& pool) {
  auto binding = pool.Acquire();
  if (!binding.ok()) return binding.error();
  return std::unique_ptr<Rnnoise>(new Rnnoise(pool, std::move(binding->module), binding->state));
}

Error Rnnoise::Rebind() {
  auto binding = pool_.Acquire();  // the pool has replaced the retired module in its slot
  if (!binding.ok()) return binding.error();
  module_->DestroyState(state_);
  module_ = std::move(binding->module);
  state_ = binding->state;
  return {};
}

Rnnoise::~Rnnoise() { Close(); }

Result<float> Rnnoise::ProcessFrame(std::span<float> out, std::span<float> in) {
  std::lock_guard lock(mu_);
  if (module_ == nullptr) return ErrNotInit;
  if (out.size() != kFrameSize) return ErrOutLen;
  if (in.size() != kFrameSize) return ErrInLen;

  for (float& v : in) v = clampOrZero(v * kToInt16, -32768.0f, 32767.0f);
  if (module_->Broken()) {
    if (Error err = Rebind()) return err;
  }
  auto probability = module_->Process(state_, in.data(), out.data());
  // Another state's block may have broken the module between the check and this block.
  if (!probability.ok() && probability.error().Is(ErrModuleRetired)) {
    if (Error err = Rebind()) return err;
    probability = module_->Process(state_, in.data(), out.data());
  }
  if (!probability.ok()) return probability.error();
  for (float& v : out) v = clampOrZero(v * kFromInt16, -1.0f, 1.0f);
  return probability.value();
}

Error Rnnoise::Close() {
  std::lock_guard lock(mu_);
  if (module_ == nullptr) return ErrStateNil;
  module_->DestroyState(state_);
  module_.reset();
  state_ = 0;
  return {};
}

}  // namespace rnnoise
