// Conversion between records and nlohmann JSON with failures as error values instead of
// exceptions; the encoders and the JSON-RPC parameter mapping build on it. Stateless.
#pragma once

#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"

namespace tools {

// Any value with a nlohmann to_json.
template <class T>
customErrors::Result<nlohmann::json> ToJSON(const T& value) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const nlohmann::json::exception& e) {
    return customErrors::Error::New(e.what());
  }
  return j;
}

// Lays the decoded object src over dst, the record's own JSON form, as a lenient decoder fills
// a record: each key of src replaces dst's value, or merges into it where both are objects; a
// key that src lacks, or gives as null, leaves dst's value as it was.
inline void OverlayJSON(nlohmann::json& dst, const nlohmann::json& src) {
  for (const auto& [key, value] : src.items()) {
    auto at = dst.find(key);
    if (value.is_null()) {
      if (at == dst.end()) dst[key] = nullptr;
      continue;
    }
    if (at != dst.end() && at->is_object() && value.is_object()) {
      OverlayJSON(*at, value);
      continue;
    }
    dst[key] = value;
  }
}

// Into any type with a nlohmann from_json; dst is left untouched on error. Peers' JSON (session
// descriptions, channel messages) may leave keys out: for a record that also has a to_json,
// such keys keep dst's values instead of failing the whole decode.
template <class T>
customErrors::Error FromJSON(const nlohmann::json& j, T& dst) {
  try {
    if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
      if (j.is_object()) {
        nlohmann::json base = dst;
        if (base.is_object()) {
          OverlayJSON(base, j);
          T v = base.template get<T>();
          dst = std::move(v);
          return {};
        }
      }
    }
    T v = j.template get<T>();
    dst = std::move(v);
  } catch (const nlohmann::json::exception& e) {
    return customErrors::Error::New(e.what());
  }
  return {};
}

}  // namespace tools
