#include "pkg/dates/dates.h"

namespace dates {

std::chrono::sys_seconds FormDateTime(std::chrono::system_clock::time_point t) {
  // floor, not a cast toward zero: 1969-12-31 23:59:59.5 stays in second 59.
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace dates
