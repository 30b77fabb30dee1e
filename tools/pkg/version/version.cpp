/*
 * Turns version texts into three numbers and the "prod" or "dev" stand, and writes both as ordered
 * JSON. NewServiceInfo tries ParseVersion with '-' and then with '.'; a 0.0.0 result from both
 * means dev.
 */
#include "tools/pkg/version/version.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace version {

namespace {

// A whole decimal number with an optional sign, within the integer range.
bool ParseWhole(std::string_view s, int& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A second '+' or a lone "+" is rejected; from_chars takes the '-' sign itself.
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing bytes make the part fail, e.g. "2-rc1"; values outside int fail as well.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

Version ParseVersion(std::string_view text, char sep) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<int> nums;
  std::size_t start = 0;
  while (nums.size() < 3) {
    const std::size_t at = text.find(sep, start);
    const std::string_view part = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    int n = 0;
    if (ParseWhole(part, n)) {
      nums.push_back(n);
    } else {
      // A bad part restarts the count: "1.x.2.3.4" gives 1, then clears at x, then 2.3.4.
      nums.clear();
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (nums.size() < 3) return {};
  return {nums[0], nums[1], nums[2]};
}

ServiceInfo NewServiceInfo(std::string_view text) {
  Version v = ParseVersion(text, '-');
  // A '-' split of "1.4.2" yields no numbers, so the '.' split is tried; "0.0.0" stays dev because
  // it is zero.
  if (v.IsZero()) v = ParseVersion(text, '.');
  ServiceInfo info;
  info.Stand = v.IsZero() ? "dev" : "prod";
  info.Version = v;
  info.RawVersion = std::string(text);
  return info;
}

void to_json(nlohmann::ordered_json& j, const Version& v) {
  j = nlohmann::ordered_json{{"Major", v.Major}, {"Minor", v.Minor}, {"Patch", v.Patch}};
}

void to_json(nlohmann::ordered_json& j, const ServiceInfo& s) {
  j = nlohmann::ordered_json{{"stand", s.Stand}, {"version", s.Version}, {"rawVersion", s.RawVersion}};
}

}  // namespace version
