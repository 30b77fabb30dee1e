// AES encrypters over the keychain: "ofb" streams a source of any length into a sink of the
// same length (record files); "cbc" encrypts a whole source with PKCS#7 padding (record keys
// under the organisation's master key). Stateless: one encrypter may serve several tasks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/crypto/crypto.h"

namespace crypto::aes {

using Mode = std::string;
inline constexpr std::string_view ModeCBC = "cbc";
inline constexpr std::string_view ModeOFB = "ofb";

class Encrypter final : public ReaderEncrypter {
 public:
  customErrors::Error EncryptReader(Reader& src, Writer& dst) const override;
  customErrors::Error DecryptReader(Reader& src, Writer& dst) const override;
  // A copy of the keychain.
  Keychain Key() const { return *key_; }
  const Mode& GetMode() const { return mode_; }

 private:
  friend customErrors::Result<Encrypter> NewEncrypter(std::string_view, std::shared_ptr<const Keychain>);
  Encrypter(Mode mode, std::shared_ptr<const Keychain> key) : mode_(std::move(mode)), key_(std::move(key)) {}

  Mode mode_;
  std::shared_ptr<const Keychain> key_;  // shared with the caller, never changed
};

// Without a keychain a fresh random one (32-byte key, 16-byte vector) is made. The key must be
// 16, 24 or 32 bytes, the vector 16, the mode "cbc" or "ofb"; checked in that order.
customErrors::Result<Encrypter> NewEncrypter(std::string_view mode, std::shared_ptr<const Keychain> key);
inline customErrors::Result<Encrypter> NewEncrypter(std::string_view mode, Keychain key) {
  return NewEncrypter(mode, std::make_shared<const Keychain>(std::move(key)));
}

}  // namespace crypto::aes
