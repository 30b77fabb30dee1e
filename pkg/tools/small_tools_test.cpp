/*
 * Tests three small helpers: SSRCMaker's counter, from its first values and with eight threads
 * drawing at once; MapToStruct's conversion of a JSON object into a struct through its from_json,
 * and its rejection of anything but an object; and RemoveDirIfEmpty on empty and non-empty folders
 * and at each of its failing steps.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/tools/map_to_struct.h"
#include "pkg/tools/remove_dir.h"
#include "pkg/tools/ssrc_maker.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

TEST(SSRCMaker, CountsFromOneAndNeverRepeatsAcrossThreads) {
  SSRCMaker m;
  EXPECT_EQ(m.GetSSRC(), 1u);
  EXPECT_EQ(m.GetSSRC(), 2u);
  EXPECT_EQ(m.GetSSRC(), 3u);

  SSRCMaker shared;
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(shared.GetSSRC());
    });
  for (auto& th : ts) th.join();
  std::set<std::uint32_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // 8 threads × 5000 draws give 40000 distinct values; with the smallest at 1 and the largest at
  // 40000 they are exactly 1..40000, so no value was skipped or repeated.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

struct VadAnswer {
  std::string speakerId;
  double power = 0;
};
// speakerId is required (at throws when it is missing), while power falls back to 0.0.
void from_json(const nlohmann::json& j, VadAnswer& v) {
  j.at("speakerId").get_to(v.speakerId);
  v.power = j.value("power", 0.0);
}

TEST(MapToStruct, OnlyAnObjectConverts) {
  VadAnswer v;
  // A falsy Error means success; the extra key is ignored by from_json.
  ASSERT_FALSE(MapToStruct(nlohmann::json{{"speakerId", "s1"}, {"power", 0.5}, {"extra", true}}, v));
  EXPECT_EQ(v.speakerId, "s1");
  EXPECT_DOUBLE_EQ(v.power, 0.5);

  for (const auto& notObject : {nlohmann::json::array({1, 2}), nlohmann::json("text"), nlohmann::json(3),
                                nlohmann::json(nullptr)}) {
    // dst starts with known values so the test can see that a rejected input leaves it untouched.
    VadAnswer dst{"keep", 1};
    customErrors::Error err = MapToStruct(notObject, dst);
    ASSERT_TRUE(err.Is(ErrOnlyMapAllowed)) << notObject.dump();
    EXPECT_EQ(err.Text(), "only map[string]interface{} is allowed");
    EXPECT_EQ(dst.speakerId, "keep");
  }

  VadAnswer dst{"keep", 1};
  // A number where a string belongs fails inside from_json, and the test expects dst left as it
  // was.
  customErrors::Error err = MapToStruct(nlohmann::json{{"speakerId", 42}}, dst);
  EXPECT_TRUE(err) << "a field of the wrong kind is the decoder's error";
  EXPECT_FALSE(err.Is(ErrOnlyMapAllowed));
  EXPECT_EQ(dst.speakerId, "keep");
}

class RemoveDirIfEmptyTest : public testing::Test {
 protected:
  testkit::ScopedTempDir dir_{"mixhall-rmdir"};
  // Refers to dir_'s path; valid because dir_ is declared first and so is constructed first.
  const fs::path& root_ = dir_.Path();
};

TEST_F(RemoveDirIfEmptyTest, RemovesOnlyEmptyFolders) {
  fs::path empty = root_ / "event-empty";
  fs::create_directory(empty);
  // Success is expected both for the removed empty folder and for the folders below that keep
  // their content.
  EXPECT_FALSE(RemoveDirIfEmpty(empty));
  EXPECT_FALSE(fs::exists(empty));

  fs::path withFile = root_ / "event-file";
  fs::create_directory(withFile);
  std::ofstream(withFile / "source.ogg") << "x";
  EXPECT_FALSE(RemoveDirIfEmpty(withFile));
  EXPECT_TRUE(fs::exists(withFile / "source.ogg"));

  fs::path withDir = root_ / "event-dir";
  fs::create_directories(withDir / "2024-03-05T10-15-30");
  EXPECT_FALSE(RemoveDirIfEmpty(withDir));
  EXPECT_TRUE(fs::exists(withDir / "2024-03-05T10-15-30"));
}

TEST_F(RemoveDirIfEmptyTest, FailuresNameTheStep) {
  customErrors::Error missing = RemoveDirIfEmpty(root_ / "nope");
  ASSERT_TRUE(missing);
  // rfind at position 0 tests for a prefix: a missing folder fails at the listing step.
  EXPECT_EQ(missing.Text().rfind("read dir: ", 0), 0u) << missing.Text();
  EXPECT_NE(missing.Text().find("nope"), std::string::npos);

  fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  customErrors::Error notDir = RemoveDirIfEmpty(file);
  ASSERT_TRUE(notDir);
  // A plain file also fails while listing, before rmdir is reached, and stays in place.
  EXPECT_EQ(notDir.Text().rfind("read dir: ", 0), 0u) << notDir.Text();
  EXPECT_TRUE(fs::exists(file));

  if (::geteuid() != 0) {  // root may remove from a read-only folder
    fs::path locked = root_ / "locked";
    fs::create_directories(locked / "inner");
    // With the parent readable but not writable, listing inner works and rmdir fails, so the error
    // comes from the remove step.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    customErrors::Error denied = RemoveDirIfEmpty(locked / "inner");
    // Write access is restored before the assertions so the temporary folder can still be removed
    // if one of them fails.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied.Text().rfind("remove dir: ", 0), 0u) << denied.Text();
  }
}

}  // namespace
}  // namespace tools
