/*
 * Builds channel credentials from a TLSConfig: plaintext when TLS is off. Otherwise the client key
 * pair and the CA roots are read and checked first, so each bad file fails with its own wrapped
 * message before the framework sees it. With verification on, standard SSL credentials check the
 * server's chain and host. With InsecureSkipVerify, a static certificate provider and a no-op
 * verifier still present the client certificate but check nothing of the server's.
 */
#include "tools/pkg/grpc/grpcclient/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace grpcclient {

using customErrors::Error;
using customErrors::Result;
using customErrors::Wrap;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  // errno is cleared first, so a failure reports this open's cause. When no errno was left, ENOENT
  // is reported for the open and EIO for the read.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno != 0 ? errno : ENOENT)));
  std::string data{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno != 0 ? errno : EIO)));
  return data;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate block of PEM text; blocks that do not parse are skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // The last queued OpenSSL error tells a missing start line, meaning no more blocks, apart
      // from a malformed block.
      const unsigned long e = ERR_peek_last_error();
      // A block that fails to parse is skipped; the end of the text ends the scan.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || e == 0 || BIO_eof(bio.get())) break;
      // Cleared so that the error from a skipped block does not leak into later checks.
      ERR_clear_error();
      continue;
    }
    out.push_back(std::move(cert));
  }
  // Leaves the thread's OpenSSL error queue empty, because the final failed read at the end of the
  // text queues an error.
  ERR_clear_error();
  return out;
}

// Re-encodes only the certificates that parsed, so the roots handed to the framework hold no
// unparsable block.
std::string ToPEM(const std::vector<X509Ptr>& certs) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  for (const X509Ptr& c : certs) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The client's certificate chain and key; both must parse and belong together.
Error CheckKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  const std::vector<X509Ptr> chain = ParseCertificates(certPEM);
  if (chain.empty()) return Error::New("no certificate found in the certificate file");
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Error::New("no private key found in the key file");
  // The key must match the first certificate of the chain.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match public key");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> makeTLSCredentials(const std::optional<TLSConfig>& tls) {
  // An absent config and one with UseTLS false both give plaintext without opening any file.
  if (!tls || !tls->UseTLS) return grpc::InsecureChannelCredentials();

  Result<std::string> cert = ReadFile(tls->CertFile);
  if (!cert.ok()) return Wrap(cert.error(), "load cert and key file");
  Result<std::string> key = ReadFile(tls->KeyFile);
  if (!key.ok()) return Wrap(key.error(), "load cert and key file");
  if (Error err = CheckKeyPair(*cert, *key)) return Wrap(err, "load cert and key file");

  Result<std::string> ca = ReadFile(tls->CACertFile);
  if (!ca.ok()) return Wrap(ca.error(), "read CA cert");
  // Only the certificates that parse become roots; the system's own roots are never added.
  const std::vector<X509Ptr> roots = ParseCertificates(*ca);
  // This is also reached with InsecureSkipVerify, so the CA file must hold a certificate that
  // parses even though the server is not checked against it.
  if (roots.empty()) return Error::New("add CA's cert");
  const std::string rootsPEM = ToPEM(roots);

  if (!tls->InsecureSkipVerify) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = rootsPEM;
    opts.pem_private_key = *key;
    opts.pem_cert_chain = *cert;
    return grpc::SslCredentials(opts);
  }
  // Nothing of the server's certificate is checked; the client still presents its own.
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      rootsPEM, std::vector<grpc::experimental::IdentityKeyCertPair>{{*key, *cert}});
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  // Both are watched so that the provider's roots and client key pair take part in the handshake.
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  opts.set_verify_server_certs(false);
  opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  // Also turns off the per-call host check.
  opts.set_check_call_host(false);
  return grpc::experimental::TlsCredentials(opts);
}

}  // namespace grpcclient
