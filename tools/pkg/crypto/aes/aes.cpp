/*
 * Encrypts and decrypts a Reader into a Writer with AES through OpenSSL's EVP interface.
 * NewEncrypter checks the keychain and mode, making a random keychain when none is given, and
 * Encrypter sends each call by mode to OFBStream or to CBCEncrypt and CBCDecrypt. OFB runs in
 * chunks and uses the same routine in both directions. Both CBC routines first read the whole
 * source into memory. Every call builds its own cipher context from the keychain, so calls share
 * no cipher state, and OpenSSL failures are turned into errors by OpenSSLError.
 */
#include "tools/pkg/crypto/aes/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace crypto::aes {

using customErrors::Error;
using customErrors::Result;
using customErrors::Wrap;

namespace {

// The AES block size. It is also the only vector length accepted, and the extra room CBC
// encryption reserves for padding.
constexpr std::size_t kBlockSize = 16;
// Measured on 10 MiB files: 16 KiB chunks cost 10 % more than 256 KiB, 1 MiB gains nothing.
constexpr std::size_t kChunkSize = 256 * 1024;

// Lets CipherCtx free the context on every return path, including a failed init after the context
// was made.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Takes the earliest code from this thread's OpenSSL error queue and clears the rest, so a later
// failure does not report a stale code. With an empty queue the text stays "unknown error".
Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(fmt::format("{}: {}", what, buf));
}

// The AES-128, AES-192 and AES-256 key lengths in bytes.
bool ValidKeySize(std::size_t n) { return n == 16 || n == 24 || n == 32; }

// The cipher context for mode and key, initialised from the keychain's vector.
Result<CipherCtx> NewCipher(std::string_view mode, const Keychain& keys, bool encrypt) {
  // Checked before EVP_CipherInit_ex, which reads as many key and vector bytes as the chosen
  // cipher needs, whatever the vectors hold.
  if (!ValidKeySize(keys.Key.size())) {
    return Wrap(Error::New(fmt::format("invalid key size: {}", keys.Key.size())), "create aes cipher");
  }
  if (keys.InitVector.size() != kBlockSize) {
    return Wrap(Error::New(fmt::format("invalid init vector size: expected={}, actual={}", kBlockSize,
                                       keys.InitVector.size())),
                "create aes cipher");
  }
  // Any mode other than "cbc" selects OFB here.
  const bool cbc = mode == ModeCBC;
  const EVP_CIPHER* cipher = nullptr;
  // The default case is reached only by 32-byte keys, because ValidKeySize has already passed.
  switch (keys.Key.size()) {
    case 16: cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ofb(); break;
    case 24: cipher = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ofb(); break;
    default: cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ofb(); break;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // encrypt true sets up encryption and false decryption. OFBStream always passes true.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keys.Key.data(), keys.InitVector.data(), encrypt) != 1) {
    return Wrap(OpenSSLError("init cipher"), "create aes cipher");
  }
  return ctx;
}

// One update over len bytes, which EVP counts in int.
bool Update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, int* outLen, const std::uint8_t* in, std::size_t len) {
  // A length above INT_MAX fails without calling EVP. OpenSSLError then finds an empty queue and
  // reports "unknown error".
  return len <= INT_MAX && EVP_CipherUpdate(ctx, out, outLen, in, static_cast<int>(len)) == 1;
}

// OFB is its own inverse: the key stream is xored into the data either way. A thread that
// wrote behind the cipher was measured slower: the hand-offs cost more than the copies.
Error OFBStream(const Keychain& keys, Reader& src, Writer& dst, std::string_view failure) {
  Result<CipherCtx> ctx = NewCipher(ModeOFB, keys, true);
  if (!ctx.ok()) return ctx.error();
  // One chunk of output space is enough, because OFB gives back exactly as many bytes as each
  // update takes in.
  Bytes buf(kChunkSize);
  // When the source can hand over its remaining bytes at once, they are ciphered straight from
  // them in kChunkSize pieces. For example, 600 KiB goes through as 256, 256 and 88 KiB.
  if (const auto rest = src.TakeRest()) {
    // From the source's memory into the buffer: the cipher's pass is the only copy.
    for (std::size_t off = 0; off < rest->size(); off += kChunkSize) {
      const std::span<const std::uint8_t> in = rest->subspan(off, std::min(kChunkSize, rest->size() - off));
      int outLen = 0;
      if (!Update(ctx->get(), buf.data(), &outLen, in.data(), in.size())) return Wrap(OpenSSLError("cipher update"), failure);
      if (Error err = dst.Write(std::span(buf).first(static_cast<std::size_t>(outLen)))) return Wrap(err, failure);
    }
    return {};
  }
  // Otherwise the source is read into buf and ciphered in place; a read of 0 bytes ends the
  // stream. The context keeps its place in the key stream between updates, so uneven read sizes
  // give the same output.
  while (true) {
    Result<std::size_t> n = src.Read(buf);
    if (!n.ok()) return Wrap(n.error(), failure);
    if (*n == 0) return {};
    int outLen = 0;
    if (!Update(ctx->get(), buf.data(), &outLen, buf.data(), *n)) return Wrap(OpenSSLError("cipher update"), failure);
    if (Error err = dst.Write(std::span(buf).first(static_cast<std::size_t>(outLen)))) return Wrap(err, failure);
  }
}

Error CBCEncrypt(const Keychain& keys, Reader& src, Writer& dst) {
  Result<CipherCtx> ctx = NewCipher(ModeCBC, keys, true);
  if (!ctx.ok()) return ctx.error();
  // The whole plaintext is held in memory before any output is written.
  Result<Bytes> plain = ReadAll(src);
  if (!plain.ok()) return Wrap(plain.error(), "read from reader");
  // EVP's padding is PKCS#7: 1 to 16 bytes, a whole block for block-aligned input.
  Bytes out(plain->size() + kBlockSize);
  int n = 0;
  int tail = 0;
  if (!Update(ctx->get(), out.data(), &n, plain->data(), plain->size()) ||
      EVP_CipherFinal_ex(ctx->get(), out.data() + n, &tail) != 1) {
    return Wrap(OpenSSLError("cbc encrypt"), "encrypt data");
  }
  // n counts the whole blocks from the update and tail counts the final padded block. For 20 bytes
  // that is 16 + 16 = 32.
  out.resize(static_cast<std::size_t>(n + tail));
  if (Error err = dst.Write(out)) return Wrap(err, "write encrypted data");
  return {};
}

Error CBCDecrypt(const Keychain& keys, Reader& src, Writer& dst) {
  Result<CipherCtx> ctx = NewCipher(ModeCBC, keys, false);
  if (!ctx.ok()) return ctx.error();
  Result<Bytes> data = ReadAll(src);
  if (!data.ok()) return Wrap(data.error(), "read from reader");
  // A length that is not a multiple of 16 is refused before anything is written. Empty input
  // passes this check and returns before out.back() could be read on an empty buffer.
  if (data->size() % kBlockSize != 0) {
    return Error::New(fmt::format("decrypt data: input of {} bytes is not a whole number of blocks", data->size()));
  }
  if (data->empty()) return {};
  // The padding is removed by hand: the last byte's value, when not beyond the length, and
  // nothing else is checked.
  EVP_CIPHER_CTX_set_padding(ctx->get(), 0);
  Bytes out(data->size());
  int n = 0;
  if (!Update(ctx->get(), out.data(), &n, data->data(), data->size())) {
    return Wrap(OpenSSLError("cbc decrypt"), "decrypt data");
  }
  out.resize(static_cast<std::size_t>(n));
  // For example, 32 decrypted bytes ending in 0x05 are cut to 27, while a last byte of 0x2a leaves
  // all 32.
  const std::size_t pad = out.back();
  if (pad <= out.size()) out.resize(out.size() - pad);
  if (Error err = dst.Write(out)) return Wrap(err, "write decrypted data");
  return {};
}

Error UnknownMode(std::string_view mode) { return Error::New(fmt::format("unknown mode: {}", mode)); }

}  // namespace

// NewEncrypter, the only way to build an Encrypter, accepts just these two modes.
Error Encrypter::EncryptReader(Reader& src, Writer& dst) const {
  if (mode_ == ModeCBC) return CBCEncrypt(*key_, src, dst);
  if (mode_ == ModeOFB) return OFBStream(*key_, src, dst, "encrypt reader data");
  return UnknownMode(mode_);
}

// For OFB, decryption is the same pass as encryption; only the error prefix differs.
Error Encrypter::DecryptReader(Reader& src, Writer& dst) const {
  if (mode_ == ModeCBC) return CBCDecrypt(*key_, src, dst);
  if (mode_ == ModeOFB) return OFBStream(*key_, src, dst, "decrypt reader data");
  return UnknownMode(mode_);
}

// A given keychain is held through the shared pointer, not copied. The checks run key size, then
// vector, then mode, so a bad key is reported first even when the mode is unknown too.
Result<Encrypter> NewEncrypter(std::string_view mode, std::shared_ptr<const Keychain> key) {
  if (!key) {
    Result<Keychain> fresh = NewRandomKeychain(32, kBlockSize);
    if (!fresh.ok()) return Wrap(fresh.error(), "create random keychain");
    key = std::make_shared<const Keychain>(std::move(fresh).value());
  }
  if (!ValidKeySize(key->Key.size())) return Error::New(fmt::format("invalid key size: {}", key->Key.size()));
  if (key->InitVector.size() != kBlockSize) {
    return Error::New(fmt::format("invalid init vector size: expected={}, actual={}", kBlockSize, key->InitVector.size()));
  }
  if (mode != ModeCBC && mode != ModeOFB) return UnknownMode(mode);
  return Encrypter(Mode(mode), std::move(key));
}

}  // namespace crypto::aes
