// Writes one logical Ogg Opus stream (RFC 3533 pages, RFC 7845 headers) with every packet on
// a page of its own: the identification and comment header pages at open, one page per RTP
// payload, and at close the last page rewritten in place as the end of the stream. Not
// thread-safe: its owner serialises the calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace oggwriter {

// The writer's name in the comment header's vendor string.
inline constexpr std::string_view kVendor = "mxhl";
// Samples the decoder drops at the start, as declared in the identification header.
inline constexpr std::uint16_t kPreSkip = 3840;

// Ogg's CRC-32 (polynomial 0x04C11DB7, not reflected, initial value 0).
std::uint32_t PageChecksum(std::span<const std::uint8_t> page);

class OggWriter {
 public:
  // Creates (or truncates) path with mode and writes both header pages. startTimestamp is the
  // RTP timestamp at which the stream's first sample would lie.
  static customErrors::Result<std::unique_ptr<OggWriter>> New(const std::filesystem::path& path,
                                                              std::uint32_t sampleRate, std::uint16_t channels,
                                                              mode_t mode = 0600, std::uint32_t startTimestamp = 0);
  ~OggWriter();
  OggWriter(const OggWriter&) = delete;
  OggWriter& operator=(const OggWriter&) = delete;

  // One page holding payload, whose granule position counts the samples of the pages in the
  // file: each packet spans its RTP timestamp's 32-bit distance from the previous packet's (the
  // first one's from startTimestamp), so 20 ms frames from the start give 960, 1920, ... A
  // packet that leaves no page (an empty payload, a refused one, a failed write) takes its span
  // with it: the stream declares no more samples than it holds.
  customErrors::Error WriteRTP(std::uint32_t timestamp, std::span<const std::uint8_t> payload);
  // Rewrites the last page with the end-of-stream flag, cuts off what a failed write left behind
  // it and closes the file; once.
  customErrors::Error Close();

 private:
  OggWriter(int fd, std::uint32_t serial, std::uint32_t startTimestamp)
      : fd_(fd), serial_(serial), lastTimestamp_(startTimestamp) {}
  // Builds a page in page_ and appends it to the file.
  customErrors::Error WritePage(std::span<const std::uint8_t> packet, std::uint8_t headerType,
                                std::uint64_t granule);

  int fd_;
  const std::uint32_t serial_;
  std::uint32_t pageIndex_ = 0;
  std::uint64_t granule_ = 0;
  std::uint32_t lastTimestamp_;
  bool audioWritten_ = false;
  bool tailDirty_ = false;  // a failed write may have left part of a page past fileEnd_
  off_t fileEnd_ = 0;
  off_t lastPageOffset_ = 0;
  std::vector<std::uint8_t> page_;     // the last page written, kept for the end-of-stream rewrite
  std::vector<std::uint8_t> scratch_;  // the page being built
};

}  // namespace oggwriter
