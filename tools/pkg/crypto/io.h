// Byte sources and sinks for the encrypters: memory buffers and file descriptors, with errors
// as values that name the failing system call. Each object is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes and gives how many; 0 only at the end of the source.
  virtual customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // The bytes not read yet, when the source holds them in memory; they count as read then. A
  // consumer that can work on them in place saves their copy into a buffer of its own.
  virtual std::optional<std::span<const std::uint8_t>> TakeRest() { return std::nullopt; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual customErrors::Error Write(std::span<const std::uint8_t> data) = 0;
};

// Reads a view of bytes owned by the caller, which must outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}
  customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  std::optional<std::span<const std::uint8_t>> TakeRest() override;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Collects everything written in memory.
class BytesWriter final : public Writer {
 public:
  customErrors::Error Write(std::span<const std::uint8_t> data) override;
  const Bytes& Data() const { return data_; }
  Bytes Take() { return std::move(data_); }

 private:
  Bytes data_;
};

// Reads an open descriptor that the caller owns; name appears in error texts.
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
  std::string name_;
};

// Writes an open descriptor that the caller owns; short writes are continued.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  customErrors::Error Write(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
  std::string name_;
};

// Everything the source holds.
customErrors::Result<Bytes> ReadAll(Reader& src);

}  // namespace crypto
