#include "pkg/tools/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tools {

customErrors::Error FillRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    // Large requests may come back short; the source never blocks once the kernel is seeded.
    const ssize_t n = getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return customErrors::Error::New(fmt::format("read random source: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tools
