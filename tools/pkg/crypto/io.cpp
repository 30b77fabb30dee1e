/*
 * Implements the memory and descriptor readers and writers, plus ReadAll, which drains any Reader
 * into one buffer. The descriptor calls retry on EINTR and turn other failures into errors naming
 * the call and the object's name.
 */
#include "tools/pkg/crypto/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace crypto {

using customErrors::Error;
using customErrors::Result;

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot underflow; once the data is used up,
  // n is 0, the end-of-source signal.
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

std::optional<std::span<const std::uint8_t>> BytesReader::TakeRest() {
  const auto rest = data_.subspan(pos_);
  // Marks everything as read, so a later Read returns 0.
  pos_ = data_.size();
  return rest;
}

Error BytesWriter::Write(std::span<const std::uint8_t> data) {
  data_.insert(data_.end(), data.begin(), data.end());
  return {};
}

Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buf) {
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    // A return of 0 is end of file and is passed on as such.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::New(fmt::format("read {}: {}", name_, std::strerror(errno)));
  }
}

Error FdWriter::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("write {}: {}", name_, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> ReadAll(Reader& src) {
  Bytes out;
  std::size_t used = 0;
  while (true) {
    // The buffer grows to at least 16384 bytes and then doubles whenever less than 4096 bytes of
    // room remain, so each Read gets at least 4096 bytes.
    if (out.size() - used < 4096) out.resize(std::max<std::size_t>(out.size() * 2, 16384));
    Result<std::size_t> n = src.Read(std::span(out).subspan(used));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  // Trims the unused tail.
  out.resize(used);
  return out;
}

}  // namespace crypto
