#include "pkg/tools/remove_dir.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

namespace tools {

using customErrors::Error;

Error RemoveDirIfEmpty(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return customErrors::Wrap(Error::New(fmt::format("open {}: {}", path.string(), ec.message())), "read dir");
  if (it != std::filesystem::directory_iterator()) return {};
  // rmdir, not a recursive remove: an entry that appeared meanwhile makes it fail, never vanish.
  if (::rmdir(path.c_str()) != 0) {
    int e = errno;
    return customErrors::Wrap(Error::New(fmt::format("remove {}: {}", path.string(), std::strerror(e))), "remove dir");
  }
  return {};
}

}  // namespace tools
