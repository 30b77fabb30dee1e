// Record encryption: the keychain (a key and an initialisation vector), the encrypter role
// and the operations over it. No shared state: keychains are values that nobody changes once
// made, and an encrypter is used by one task at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/crypto/io.h"

namespace crypto {

struct Keychain {
  Bytes Key;
  Bytes InitVector;

  std::string KeyHexString() const;         // lower-case, two characters per byte
  std::string InitVectorHexString() const;  // lower-case, two characters per byte

  friend bool operator==(const Keychain&, const Keychain&) = default;
};

// Reads all of a source and writes the result to a sink.
class ReaderEncrypter {
 public:
  virtual ~ReaderEncrypter() = default;
  virtual customErrors::Error DecryptReader(Reader& src, Writer& dst) const = 0;
  virtual customErrors::Error EncryptReader(Reader& src, Writer& dst) const = 0;
};

// The encryption of data; the encrypter's error unchanged.
customErrors::Result<Bytes> EncryptBytes(const ReaderEncrypter& enc, std::span<const std::uint8_t> data);
// Key and InitVector encrypted each on its own.
customErrors::Result<Keychain> EncryptKeychain(const ReaderEncrypter& enc, const Keychain& keys);
// Encrypts the input file into the output file (created or truncated, owner-only). A failed
// encryption leaves the partly written output in place.
customErrors::Error EncryptFile(const ReaderEncrypter& enc, const std::filesystem::path& input,
                                const std::filesystem::path& output);

customErrors::Result<Keychain> NewRandomKeychain(std::size_t keyLen, std::size_t ivLen);
// Decodes both texts; lengths are checked by whoever uses the keychain.
customErrors::Result<Keychain> NewKeychainFromHexStrings(std::string_view key, std::string_view iv);
// n bytes from the system's secure random source.
customErrors::Result<Bytes> RandBytes(std::size_t n);

}  // namespace crypto
