// Conversion between records and nlohmann JSON with failures as error values instead of
// exceptions; the encoders and the JSON-RPC parameter mapping build on it. Stateless.
#pragma once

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

// Into any type with a nlohmann from_json; dst is left untouched on error.
template <class T>
customErrors::Error FromJSON(const nlohmann::json& j, T& dst) {
  try {
    T v = j.template get<T>();
    dst = std::move(v);
  } catch (const nlohmann::json::exception& e) {
    return customErrors::Error::New(e.what());
  }
  return {};
}

}  // namespace tools
