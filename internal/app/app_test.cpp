/*
 * Checks two pure helpers of start-up against fixed inputs: the Consul registration built from a
 * hand-filled Config, field by field, including the health-check URL and the bare version tag; and
 * the RFC 3339 form of one instant under three time zones set through TZ.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>

namespace {

TEST(RegistrationOf, WhatStartUpRegisters) {
  configs::Config c;
  c.ServiceNodeID = "id-1";
  c.ConsulServiceGroup = "mixhall";
  c.NetAddr = "10.0.0.5";
  c.GRPC.Port = 50051;
  c.HttpPort = 8080;
  c.ServiceVersion = "";
  c.Organization = "org";
  c.LogicalDatacenter = "ldc";
  c.ConsulServiceCheckProtocol = "http";
  c.ConsulServiceCheckEndpoint = "/ping";
  c.ConsulInsecureSkipVerify = true;
  const auto s = app::RegistrationOf(c, "2024-01-02T03:04:05Z");
  EXPECT_EQ(s.Service.ID, "id-1");
  EXPECT_EQ(s.Service.Name, "mixhall");
  EXPECT_EQ(s.Service.Address, "10.0.0.5");
  EXPECT_EQ(s.Service.Port, 50051);
  EXPECT_EQ(s.Service.Tags, std::vector<std::string>{"version-"}) << "an empty version leaves the tag bare";
  const std::map<std::string, std::string> meta{
      {"version", ""}, {"organization", "org"}, {"deploy_at", "2024-01-02T03:04:05Z"}, {"logical_datacenter", "ldc"}};
  EXPECT_EQ(s.Service.Meta, meta);
  EXPECT_EQ(s.HealthCheck.Name, "mixhall check");
  EXPECT_EQ(s.HealthCheck.HTTP, "http://10.0.0.5:8080/ping?service_node_id=id-1");
  // No TCP check is set, only the HTTP one.
  EXPECT_EQ(s.HealthCheck.TCP, "");
  EXPECT_EQ(s.HealthCheck.Timeout, "1s");
  EXPECT_EQ(s.HealthCheck.Interval, "5s");
  EXPECT_EQ(s.HealthCheck.DeregisterAfter, "1m");
  EXPECT_TRUE(s.HealthCheck.SkipTLSVerify);
  EXPECT_EQ(s.HealthCheck.Status, "passing");
}

// Each setenv is followed by tzset so that localtime_r sees the new zone; POSIX TZ strings give
// the offset west of UTC, so XST-5:30 is five and a half hours east.
TEST(LocalRFC3339, OffsetOrZ) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1704164645 is 2024-01-02 03:04:05 UTC, the instant that all three checks share.
  EXPECT_EQ(app::LocalRFC3339(1704164645), "2024-01-02T03:04:05Z");
  ::setenv("TZ", "XST-5:30", 1);  // POSIX form, no zone files needed: +05:30
  ::tzset();
  EXPECT_EQ(app::LocalRFC3339(1704164645), "2024-01-02T08:34:05+05:30");
  ::setenv("TZ", "YST3:30", 1);  // -03:30
  ::tzset();
  // Three and a half hours west crosses midnight, so the date falls back to January 1.
  EXPECT_EQ(app::LocalRFC3339(1704164645), "2024-01-01T23:34:05-03:30");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
