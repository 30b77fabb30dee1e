/*
 * Wraps the translated RNNoise shim. Module::Create makes one instance, and CreateState, Process
 * and DestroyState run under that instance's mutex. A non-OK shim code is a trap: it is kept in
 * broken_, and every later call on that instance is refused. ModulePool holds shared modules in a
 * fixed set of slots and gives each new state to the least-loaded slot. An empty or broken slot
 * gets a fresh module, while states already bound keep their old module alive through their
 * shared_ptr.
 */
#include "pkg/rnnoise/module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "pkg/rnnoise/wasm_shim.h"
#include "pkg/tools/worker_pool.h"

namespace rnnoise {

using customErrors::Error;
using customErrors::Result;

// Process copies kFrameSize floats into and out of the shim's buffers, so the two sizes must
// agree; a mismatch stops the build.
static_assert(kFrameSize == RNN_SHIM_FRAME_SIZE);

const Error ErrModuleRetired = Error::New("rnnoise module retired");

namespace {

Error createError(int err) { return Error::New(fmt::format("error create rnnoise, errno={}", err)); }

Error trapError(int code) { return Error::New(fmt::format("rnnoise trap: {}", rnn_shim_code_text(code))); }

}  // namespace

Result<std::shared_ptr<Module>> Module::Create() {
  int code = RNN_SHIM_OK;
  // errno is cleared so that a nonzero value after a failure comes from this creation; if it is
  // still 0, ENOMEM is reported.
  errno = 0;
  rnn_shim_module* m = rnn_shim_new(&code);
  if (m == nullptr) {
    if (code == RNN_SHIM_NO_MEMORY) return createError(errno != 0 ? errno : ENOMEM);
    return customErrors::Wrap(trapError(code), "error create rnnoise");
  }
  return std::shared_ptr<Module>(new Module(m));
}

Module::~Module() { rnn_shim_delete(m_); }

// Called with mu_ held. The atomic flag mirrors broken_, so Broken() and the pool can read it
// without taking mu_.
Error Module::trapped(int code) {
  broken_ = trapError(code);
  broken_flag_.store(true, std::memory_order_relaxed);
  return broken_;
}

Result<std::uint32_t> Module::CreateState() {
  std::lock_guard lock(mu_);
  if (broken_) return broken_;
  std::uint32_t state = 0;
  errno = 0;
  int code = rnn_shim_create_state(m_, &state);
  if (code != RNN_SHIM_OK) return customErrors::Wrap(trapped(code), "error create rnnoise");
  // A state that was made is kept even if the allocator left errno set on its way.
  if (state == 0) return createError(errno != 0 ? errno : ENOMEM);
  live_.fetch_add(1, std::memory_order_relaxed);
  return state;
}

void Module::DestroyState(std::uint32_t state) {
  std::lock_guard lock(mu_);
  // The count falls before the broken check, so a state released from a broken module still stops
  // counting as live.
  live_.fetch_sub(1, std::memory_order_relaxed);
  if (broken_) return;  // its memory is not to be trusted; it goes with the module
  int code = rnn_shim_destroy_state(m_, state);
  if (code != RNN_SHIM_OK) trapped(code);
}

Result<float> Module::Process(std::uint32_t state, const float* in, float* out) {
  std::lock_guard lock(mu_);
  // Wrapping keeps Is(ErrModuleRetired) true for callers, while the text still names the trap that
  // broke the instance.
  if (broken_) return Error::WrapText(ErrModuleRetired, fmt::format("{}: {}", ErrModuleRetired.Text(), broken_.Text()));
  // Input and output both pass through the instance's own buffers, so in and out may alias. This
  // is also why blocks on one instance must be serialised.
  std::memcpy(rnn_shim_in(m_), in, kFrameSize * sizeof(float));
  float probability = 0;
  int code = rnn_shim_process(m_, state, &probability);
  if (code != RNN_SHIM_OK) return trapped(code);
  std::memcpy(out, rnn_shim_out(m_), kFrameSize * sizeof(float));
  return probability;
}

// A size of 0 becomes one slot, so Acquire always has a slot to pick.
ModulePool::ModulePool(std::size_t size) : slots_(std::max<std::size_t>(size, 1)) {}

ModulePool& ModulePool::Default() {
  static ModulePool pool(std::clamp<std::size_t>(tools::UsableCores(), 1, kMaxDefaultSize));
  return pool;
}

Result<ModulePool::Binding> ModulePool::Acquire() {
  std::lock_guard lock(mu_);
  std::size_t best = 0;
  int bestLoad = -1;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto& m = slots_[i];
    // Empty or broken slots count as load 0, so they win over any live module. Only a strictly
    // lower load replaces the best, so ties go to the lowest index: loads {2, 1, 1} pick slot 1.
    int load = (m == nullptr || m->Broken()) ? 0 : m->LiveStates();
    if (bestLoad < 0 || load < bestLoad) {
      best = i;
      bestLoad = load;
    }
  }
  auto& slot = slots_[best];
  if (slot == nullptr || slot->Broken()) {
    auto created = Module::Create();
    if (!created.ok()) return created.error();
    // This only drops the pool's reference; states bound to the broken module keep it alive until
    // they are destroyed.
    slot = std::move(created).value();
  }
  auto state = slot->CreateState();
  // If creating the state fails, a module made just above stays in the slot for the next Acquire.
  if (!state.ok()) return state.error();
  return Binding{slot, state.value()};
}

}  // namespace rnnoise
