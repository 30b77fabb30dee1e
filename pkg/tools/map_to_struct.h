// Conversion of a generic decoded JSON object (as a JSON-RPC codec hands over parameters)
// into a record with a nlohmann from_json.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"

namespace tools {

extern const customErrors::Error ErrOnlyMapAllowed;  // "only map[string]interface{} is allowed"

template <class T>
customErrors::Error MapToStruct(const nlohmann::json& obj, T& dst) {
  if (!obj.is_object()) return ErrOnlyMapAllowed;
  try {
    T v = obj.template get<T>();
    dst = std::move(v);
  } catch (const nlohmann::json::exception& e) {
    return customErrors::Error::New(e.what());
  }
  return {};
}

}  // namespace tools
