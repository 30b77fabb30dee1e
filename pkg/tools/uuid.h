// Random (version 4) UUIDs in their 36-character lower-case text form, from the system's
// secure random source.
#pragma once

#include <string>

#include "internal/pkg/customErrors/error.h"

namespace tools {

customErrors::Result<std::string> NewUUID();

}  // namespace tools
