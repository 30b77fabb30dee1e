#include "pkg/rnnoise/module.h"

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace rnnoise {
namespace {

constexpr std::uint32_t kOutsideMemory = 0xFFFFFF00u;

TEST(ModuleTest, TrapIsReportedAndBreaksOnlyThatModule) {
  auto created = Module::Create();
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto module = created.value();
  auto state = module->CreateState();
  ASSERT_TRUE(state.ok()) << state.error().Text();

  std::array<float, kFrameSize> block{};
  ASSERT_TRUE(module->Process(state.value(), block.data(), block.data()).ok());

  // A state pointer outside the module's memory makes the module trap; the trap must come
  // back as an error on this thread rather than jump elsewhere or end the process.
  auto bad = module->Process(kOutsideMemory, block.data(), block.data());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("rnnoise trap: Out-of-bounds", 0), 0u) << bad.error().Text();
  EXPECT_TRUE(module->Broken());

  // Once broken, the module refuses everything, including the state that was fine.
  EXPECT_FALSE(module->Process(state.value(), block.data(), block.data()).ok());
  EXPECT_FALSE(module->CreateState().ok());
  module->DestroyState(state.value());

  // Another module is untouched.
  auto other = Module::Create();
  ASSERT_TRUE(other.ok());
  auto otherState = other.value()->CreateState();
  ASSERT_TRUE(otherState.ok());
  EXPECT_TRUE(other.value()->Process(otherState.value(), block.data(), block.data()).ok());
  other.value()->DestroyState(otherState.value());
}

TEST(ModulePoolTest, SpreadsStatesOverLeastLoadedModules) {
  ModulePool pool(3);
  std::vector<ModulePool::Binding> bindings;
  std::set<Module*> modules;
  for (int i = 0; i < 3; ++i) {
    auto b = pool.Acquire();
    ASSERT_TRUE(b.ok()) << b.error().Text();
    modules.insert(b->module.get());
    bindings.push_back(b.value());
  }
  EXPECT_EQ(modules.size(), 3u) << "the first states must not share a module";

  auto fourth = pool.Acquire();
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->module->LiveStates(), 2);

  // Freeing a state makes its module the least loaded one again.
  Module* freed = bindings[1].module.get();
  if (freed == fourth->module.get()) freed = bindings[2].module.get();
  for (auto& b : bindings) {
    if (b.module.get() == freed) b.module->DestroyState(b.state);
  }
  auto fifth = pool.Acquire();
  ASSERT_TRUE(fifth.ok());
  EXPECT_EQ(fifth->module.get(), freed);

  for (auto& b : bindings) {
    if (b.module.get() != freed) b.module->DestroyState(b.state);
  }
  fourth->module->DestroyState(fourth->state);
  fifth->module->DestroyState(fifth->state);
}

TEST(ModulePoolTest, BrokenModuleIsReplacedForNewStates) {
  ModulePool pool(1);
  auto first = pool.Acquire();
  ASSERT_TRUE(first.ok());
  std::array<float, kFrameSize> block{};
  ASSERT_FALSE(first->module->Process(kOutsideMemory, block.data(), block.data()).ok());

  auto second = pool.Acquire();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(second->module.get(), first->module.get());
  EXPECT_TRUE(second->module->Process(second->state, block.data(), block.data()).ok());
  first->module->DestroyState(first->state);
  second->module->DestroyState(second->state);
}

}  // namespace
}  // namespace rnnoise
