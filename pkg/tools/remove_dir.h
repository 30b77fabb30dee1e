// Removal of a folder that has become empty (an event's folder after its last record left).
#pragma once

#include <filesystem>

#include "internal/pkg/customErrors/error.h"

namespace tools {

// Removes path when it has no entries; a folder with entries is left alone with success.
// Failures read "read dir: <cause>" or "remove dir: <cause>".
customErrors::Error RemoveDirIfEmpty(const std::filesystem::path& path);

}  // namespace tools
