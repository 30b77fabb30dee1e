// Conversion of a generic decoded JSON object (as a JSON-RPC codec hands over parameters)
// into a record with a nlohmann from_json.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"
#include "pkg/tools/json_convert.h"

namespace tools {

extern const customErrors::Error ErrOnlyMapAllowed;  // "only map[string]interface{} is allowed"

// dst is left untouched on error.
template <class T>
customErrors::Error MapToStruct(const nlohmann::json& obj, T& dst) {
  if (!obj.is_object()) return ErrOnlyMapAllowed;
  return FromJSON(obj, dst);
}

}  // namespace tools
