/*
 * Writes an Ogg Opus stream with one packet per page: New opens the file and writes the two header
 * pages, WriteRTP adds a page per payload, and Close rewrites the final page as the end of the
 * stream. Every page passes through WritePage, which builds it in scratch_, checksums it and
 * writes it at fileEnd_ with positioned writes. Only a fully written page advances fileEnd_, the
 * sequence number and the copy kept in page_. So the next page overwrites a failed page's remains,
 * and Close truncates whatever is left.
 */
#include "pkg/oggwriter/ogg_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace oggwriter {

using customErrors::Error;

namespace {

// Header-type flags for byte 5 of a page.
constexpr std::uint8_t kBeginOfStream = 2;
constexpr std::uint8_t kEndOfStream = 4;
// Page header length; the lacing table starts here. With at most 255 laces, kMaxPacket is 65024,
// since 65024 / 255 + 1 = 255.
constexpr std::size_t kHeaderSize = 27;
// The lacing count is one byte: a packet needs L / 255 + 1 values, at most 255.
constexpr std::size_t kMaxPacket = 254 * 255 + 254;

// Each entry is the MSB-first CRC of one byte placed at the top of the register, so PageChecksum
// can fold in one byte per lookup.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

void Put16(std::uint8_t* p, std::uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Error Errno(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

// Positioned writes leave the descriptor's offset unused. Short writes resume where they stopped
// and EINTR retries, while any other error returns with the bytes written so far left in the file.
Error WriteAll(int fd, std::span<const std::uint8_t> data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write ogg page");
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace

// Starts at 0 with no final inversion; callers zero bytes 22..25 first.
std::uint32_t PageChecksum(std::span<const std::uint8_t> page) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : page) crc = (crc << 8) ^ kCrcTable[((crc >> 24) & 0xFF) ^ b];
  return crc;
}

customErrors::Result<std::unique_ptr<OggWriter>> OggWriter::New(const std::filesystem::path& path,
                                                                std::uint32_t sampleRate, std::uint16_t channels,
                                                                mode_t mode, std::uint32_t startTimestamp) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("create " + path.string());
  std::random_device rd;
  // From here the writer owns fd, so an early error return below closes it through the destructor.
  std::unique_ptr<OggWriter> w(new OggWriter(fd, static_cast<std::uint32_t>(rd()), startTimestamp));

  std::array<std::uint8_t, 19> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(channels)};
  Put16(&head[10], kPreSkip);
  Put32(&head[12], sampleRate);
  Put16(&head[16], 0);  // output gain
  head[18] = 0;         // channel mapping family
  if (Error err = w->WritePage(head, kBeginOfStream, 0)) return err;

  // The vendor length counts a trailing zero byte, giving 21 bytes in all for the four-letter
  // vendor.
  std::array<std::uint8_t, 8 + 4 + kVendor.size() + 1 + 4> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  Put32(&tags[8], static_cast<std::uint32_t>(kVendor.size() + 1));
  std::memcpy(&tags[12], kVendor.data(), kVendor.size());
  tags[12 + kVendor.size()] = 0;
  Put32(&tags[12 + kVendor.size() + 1], 0);  // no comments
  if (Error err = w->WritePage(tags, 0, 0)) return err;
  return w;
}

OggWriter::~OggWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error OggWriter::WritePage(std::span<const std::uint8_t> packet, std::uint8_t headerType, std::uint64_t granule) {
  if (packet.size() > kMaxPacket) return Error::New("ogg packet too long: " + std::to_string(packet.size()));
  // A final lace below 255 ends the packet: 254 bytes give {254}, 255 bytes give {255, 0}, and an
  // empty packet gives a single 0.
  const std::size_t laces = packet.size() / 255 + 1;
  // Built aside: page_ must keep the last page that is really in the file.
  scratch_.resize(kHeaderSize + laces + packet.size());
  std::uint8_t* p = scratch_.data();
  std::memcpy(p, "OggS", 4);
  p[4] = 0;
  p[5] = headerType;
  Put64(p + 6, granule);
  Put32(p + 14, serial_);
  Put32(p + 18, pageIndex_);
  Put32(p + 22, 0);
  p[26] = static_cast<std::uint8_t>(laces);
  std::memset(p + kHeaderSize, 255, laces - 1);
  p[kHeaderSize + laces - 1] = static_cast<std::uint8_t>(packet.size() % 255);
  if (!packet.empty()) std::memcpy(p + kHeaderSize + laces, packet.data(), packet.size());
  Put32(p + 22, PageChecksum(scratch_));
  // On failure fileEnd_, pageIndex_ and page_ stay as they were, which keeps sequence numbers
  // contiguous and keeps the last good page for Close.
  if (Error err = WriteAll(fd_, scratch_, fileEnd_)) {
    tailDirty_ = true;  // the next page goes over it
    return err;
  }
  page_.swap(scratch_);
  lastPageOffset_ = fileEnd_;
  fileEnd_ += static_cast<off_t>(page_.size());
  ++pageIndex_;
  return {};
}

Error OggWriter::WriteRTP(std::uint32_t timestamp, std::span<const std::uint8_t> payload) {
  if (fd_ < 0) return Error::New("ogg writer closed");
  // Unsigned 32-bit subtraction gives the forward distance across a wrap. Updating lastTimestamp_
  // before the empty check drops the span of a skipped or failed packet.
  const std::uint32_t span = timestamp - lastTimestamp_;
  lastTimestamp_ = timestamp;
  if (payload.empty()) return {};
  if (Error err = WritePage(payload, 0, granule_ + span)) return err;
  granule_ += span;
  audioWritten_ = true;
  return {};
}

Error OggWriter::Close() {
  if (fd_ < 0) return Error::New("ogg writer closed");
  // The last page again, now marked as the end, with the stream's granule position; a stream
  // without audio ends on its comment header, marked with granule position 1.
  std::uint8_t* p = page_.data();
  p[5] = kEndOfStream;
  Put64(p + 6, audioWritten_ ? granule_ : 1);
  Put32(p + 22, 0);
  Put32(p + 22, PageChecksum(page_));
  Error err = WriteAll(fd_, page_, lastPageOffset_);
  // Bytes past fileEnd_ can only come from a failed write, so truncation runs only then.
  if (!err && tailDirty_ && ::ftruncate(fd_, fileEnd_) != 0) err = Errno("cut ogg file");
  const int fd = fd_;
  // Marked closed first, so later calls report the closed error even if close fails; the first
  // error found is the one returned.
  fd_ = -1;
  if (::close(fd) != 0 && !err) err = Errno("close ogg file");
  return err;
}

}  // namespace oggwriter
