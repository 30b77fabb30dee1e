// Bytes from the system's secure random source (getrandom), safe from any thread.
#pragma once

#include <cstddef>

#include "internal/pkg/customErrors/error.h"

namespace tools {

// Fills all size bytes at out, or fails with the source's error.
customErrors::Error FillRandom(void* out, std::size_t size);

}  // namespace tools
