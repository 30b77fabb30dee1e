/*
 * Checks, case by case, which texts NewServiceInfo takes as releases, the JSON layout of
 * ServiceInfo, and the small helpers of Version and ServiceInfo.
 */
#include "tools/pkg/version/version.h"

#include <gtest/gtest.h>

namespace {

TEST(NewServiceInfo, Table) {
  struct Case {
    const char* text;
    const char* stand;
    version::Version want;
  };
  // "1..2.3": the empty part clears 1, leaving only 2 and 3, so dev; "99999999999" overflows int
  // and fails the same way.
  const Case cases[] = {
      {"v1.4.2", "prod", {1, 4, 2}},     {"1.4.2", "prod", {1, 4, 2}},     {"1-4-2", "prod", {1, 4, 2}},
      {"1.4.2-rc1", "dev", {0, 0, 0}},   {"1.2.3.4", "prod", {1, 2, 3}},   {"", "dev", {0, 0, 0}},
      {"local", "dev", {0, 0, 0}},       {"1.2", "dev", {0, 0, 0}},        {"x.1.2.3", "prod", {1, 2, 3}},
      {"1.x.2.3.4", "prod", {2, 3, 4}},  {"+1.-2.3", "prod", {1, -2, 3}},  {"0.0.0", "dev", {0, 0, 0}},
      {"vv1.2.3", "dev", {0, 0, 0}},     {"1..2.3", "dev", {0, 0, 0}},     {"release-2-0-7", "prod", {2, 0, 7}},
      {"99999999999.1.2", "dev", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto info = version::NewServiceInfo(c.text);
    EXPECT_EQ(info.Stand, c.stand) << c.text;
    EXPECT_EQ(info.Version, c.want) << c.text;
    EXPECT_EQ(info.RawVersion, c.text);
  }
}

TEST(ServiceInfo, JsonKeysAndHelpers) {
  const auto info = version::NewServiceInfo("1.4.2-rc1");
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"stand":"dev","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":"1.4.2-rc1"})");
  EXPECT_TRUE(info.IsDiffer("1.4.2"));
  EXPECT_FALSE(info.IsDiffer("1.4.2-rc1"));
  EXPECT_EQ(version::Version({1, 10, 0}).String(), "1.10.0");
  // The comparison is by number, not by text: 9 < 10 in the minor.
  EXPECT_LT(version::Version({1, 9, 9}), version::Version({1, 10, 0}));
}

}  // namespace
