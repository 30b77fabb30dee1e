// Time helpers for record folder names.
#pragma once

#include <chrono>

namespace dates {

// t without its fraction of a second. Every time zone's offset is whole seconds, so the
// truncation is the same in any zone t is shown in.
std::chrono::sys_seconds FormDateTime(std::chrono::system_clock::time_point t);

}  // namespace dates
