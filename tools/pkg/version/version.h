// The service's version as the HTTP endpoints report it: the raw version text, its major,
// minor and patch numbers when it has them, and whether it is a release ("prod") or not.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace version {

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  // "1.4.2".
  std::string String() const;
  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0; }
  friend auto operator<=>(const Version&, const Version&) = default;
};

struct ServiceInfo {
  std::string Stand;  // "prod" or "dev"
  version::Version Version;
  std::string RawVersion;

  // Whether text is another version than the one stored.
  bool IsDiffer(std::string_view text) const { return text != RawVersion; }
};

// "v1.4.2", "1.4.2", "1-4-2" and "1.2.3.4" are releases; "1.4.2-rc1" and "" are dev with 0.0.0.
ServiceInfo NewServiceInfo(std::string_view text);
// Numbers split at sep; a part that is not a whole number empties the collection. Fewer than
// three numbers give 0.0.0.
Version ParseVersion(std::string_view text, char sep);

void to_json(nlohmann::ordered_json& j, const Version& v);
// Keys "stand", "version", "rawVersion", in this order.
void to_json(nlohmann::ordered_json& j, const ServiceInfo& s);

}  // namespace version
