// The denoiser of one track: RNNoise with its built-in model over 10 ms blocks of 48 kHz mono
// audio in [-1, 1], returning each block's voice probability. ProcessFrame and Close are
// serialised by the object's own lock; blocks of different denoisers run in parallel unless
// their states share a module instance (see module.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/pkg/customErrors/error.h"
#include "pkg/rnnoise/module.h"

namespace rnnoise {

extern const customErrors::Error ErrNotInit;         // "not init"
extern const customErrors::Error ErrOutLen;          // "len(outData) must be 480"
extern const customErrors::Error ErrInLen;           // "len(inData) must be 480"
extern const customErrors::Error ErrStateNil;        // "denoise state is nil"

class Rnnoise {
 public:
  // A denoiser state in the least-loaded module of the pool, which must outlive it.
  static customErrors::Result<std::unique_ptr<Rnnoise>> New(ModulePool& pool = ModulePool::Default());
  ~Rnnoise();
  Rnnoise(const Rnnoise&) = delete;
  Rnnoise& operator=(const Rnnoise&) = delete;

  // Denoises one 480-sample block into out and returns its voice probability in [0, 1].
  // The input is left scaled to 16-bit range, so pass the same buffer twice to denoise in
  // place. Allocates nothing, except once after a trap: a trap breaks the whole module, so
  // only the block that trapped fails, and every denoiser of that module starts afresh (its
  // state lost) in a new module at its next block.
  customErrors::Result<float> ProcessFrame(std::span<float> out, std::span<float> in);
  // Frees the state; later blocks fail with "not init", a second Close with
  // "denoise state is nil".
  customErrors::Error Close();

 private:
  Rnnoise(ModulePool& pool, std::shared_ptr<Module> module, std::uint32_t state)
      : pool_(pool), module_(std::move(module)), state_(state) {}
  // A fresh state in the pool in place of the one of a retired module; requires mu_.
  customErrors::Error Rebind();

  ModulePool& pool_;
  std::mutex mu_;
  std::shared_ptr<Module> module_;  // guarded by mu_; empty once closed
  std::uint32_t state_ = 0;         // guarded by mu_
};

inline customErrors::Result<std::unique_ptr<Rnnoise>> NewRnnoise() { return Rnnoise::New(); }

}  // namespace rnnoise
