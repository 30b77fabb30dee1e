// RTP packets (RFC 3550): the header with contributing sources, a raw header extension and
// padding, parsed from and serialised to bytes. Parsing never reads past the given bytes,
// whatever the CSRC count, extension length or padding count claim.
// Payloads are shared views (SharedBytes), so one received datagram or one encoded frame can
// back many packets without copies. All types are plain values; a const object may be read
// from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::size_t kMaxCSRC = 15;
inline constexpr std::uint8_t kVersion = 2;

// Errors of parsing and serialising; each is returned as is, so callers may test with Is().
extern const customErrors::Error ErrHeaderTooShort;        // fewer than 12 bytes
extern const customErrors::Error ErrBadVersion;            // version field is not 2
extern const customErrors::Error ErrCSRCTooShort;          // CSRC list runs past the bytes
extern const customErrors::Error ErrExtensionTooShort;     // extension runs past the bytes
extern const customErrors::Error ErrBadPadding;            // padding count 0 or past the payload
extern const customErrors::Error ErrTooManyCSRC;           // more than 15 to serialise
extern const customErrors::Error ErrExtensionNotWords;     // extension not whole 32-bit words
extern const customErrors::Error ErrExtensionTooLong;      // more than 65535 words
extern const customErrors::Error ErrFieldOutOfRange;       // version > 3 or payload type > 127
extern const customErrors::Error ErrBufferTooSmall;        // output span shorter than needed

// Read-only bytes kept alive by a shared owner. A null owner borrows: the view is then valid
// only as long as whoever made it keeps the bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  // Takes ownership of the vector's bytes.
  static SharedBytes Take(std::vector<std::uint8_t> bytes);
  // An owned copy of the bytes.
  static SharedBytes Copy(std::span<const std::uint8_t> bytes);
  // A view without an owner (see the class comment).
  static SharedBytes Borrow(std::span<const std::uint8_t> bytes) { return SharedBytes(nullptr, bytes); }

  std::span<const std::uint8_t> span() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // The stretch [offset, offset + len) clamped to this view, sharing the same owner.
  SharedBytes Sub(std::size_t offset, std::size_t len = SIZE_MAX) const;

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

struct Header {
  std::uint8_t Version = kVersion;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  std::uint8_t PayloadType = 0;
  std::uint16_t SequenceNumber = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
  std::vector<std::uint32_t> CSRC;
  // Written only when Extension is set: the 16-bit profile, then the data, which must be whole
  // 32-bit words (RFC 8285 elements, if any, stay inside the raw data).
  std::uint16_t ExtensionProfile = 0;
  std::vector<std::uint8_t> ExtensionPayload;

  // The fields can be serialised (counts and ranges fit the wire form).
  customErrors::Error Validate() const;
  // Serialised length; meaningful only when Validate() passes.
  std::size_t MarshalSize() const;
  // Writes the header at the start of out; returns the bytes written.
  customErrors::Result<std::size_t> MarshalTo(std::span<std::uint8_t> out) const;
  // Appends the serialised header to out (out is unchanged on error).
  customErrors::Error AppendTo(std::vector<std::uint8_t>& out) const;
  // AppendTo without the checks, for a caller that has just had Validate() pass (a chunk
  // builder that sizes and validates each header once). Appends MarshalSize() bytes; a header
  // with more than 15 CSRC appends nothing, other invalid fields give wrong wire bits.
  void AppendValidated(std::vector<std::uint8_t>& out) const;
  customErrors::Result<std::vector<std::uint8_t>> Marshal() const;

  // Parses the header at the start of data into out; returns its serialised length. The
  // padding flag is read but not applied here: the header alone does not know the packet end.
  static customErrors::Result<std::size_t> Unmarshal(std::span<const std::uint8_t> data, Header& out);

  friend bool operator==(const Header&, const Header&) = default;

 private:
  // The fixed part, the CSRC list and the extension's 4-byte head: everything but the
  // extension data.
  static constexpr std::size_t kMaxHeadSize = kFixedHeaderSize + 4 * kMaxCSRC + 4;
  // Writes that head of a validated header at p; returns its length.
  std::size_t WriteHead(std::uint8_t* p) const;
};

struct Packet {
  rtp::Header Header;
  // The payload without padding.
  SharedBytes Payload;
  // Padding bytes after the payload, count byte included; used only when Header.Padding.
  std::uint8_t PaddingSize = 0;

  // Parses one whole packet; the payload is a view into data sharing its owner.
  static customErrors::Result<Packet> Parse(SharedBytes data);
  // Parse into out, reusing its storage: a reader that keeps one Packet parses every datagram
  // without allocating. On error out's contents are unspecified.
  static customErrors::Error ParseInto(SharedBytes data, Packet& out);

  std::size_t MarshalSize() const;
  customErrors::Error AppendTo(std::vector<std::uint8_t>& out) const;
  customErrors::Result<std::vector<std::uint8_t>> Marshal() const;
};

}  // namespace rtp
