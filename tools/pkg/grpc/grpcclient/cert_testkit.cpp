/*
 * Builds a throwaway P-256 certificate authority and leaf certificates with OpenSSL and writes
 * them as PEM files for tests. The constructor makes the authority's key and a self-signed
 * certificate with CA extensions. Issue makes a fresh key for each leaf, signs the leaf with the
 * authority's key and writes the certificate and key files. ServerTLS reads those files back into
 * gRPC server credentials. Each failure that Check sees becomes a std::runtime_error.
 */
#include "tools/pkg/grpc/grpcclient/cert_testkit.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>

namespace grpcclient::testkit {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// A P-256 elliptic-curve key; the caller owns it and frees it with EVP_PKEY_free.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

// issuer supplies the context for extensions that refer to the issuer, such as the authority key
// identifier; for a self-signed certificate, issuer and cert are the same. X509_add_ext stores its
// own copy, so the local extension is freed.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  // Version field 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive when it is read as a signed DER
  // integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from one hour before now until 86400 seconds after now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself, and signing it with its own key makes it
  // self-signed.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void WritePEM(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  Check(f != nullptr, "open file");
  // Writes one of the two: the certificate when cert is set, otherwise the private key,
  // unencrypted.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before the check, so a failed write still releases the handle.
  std::fclose(f);
  Check(ok, "write PEM");
}

}  // namespace

// Owns the authority's OpenSSL objects. Both free calls accept null, so a State left partly filled
// by a throwing constructor is still released.
struct TestCA::State {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~State() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// dir_ is declared before certFile_, so it is already set when certFile_ is built from it.
TestCA::TestCA(std::filesystem::path dir, const std::string& name)
    : dir_(std::move(dir)), certFile_(dir_ / (name + "-ca.pem")), state_(std::make_unique<State>()) {
  state_->key = NewKey();
  state_->cert = NewCert(state_->key, name, nullptr);
  AddExt(state_->cert, state_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(state_->cert, state_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(state_->cert, state_->cert, NID_subject_key_identifier, "hash");
  // The extensions are added before signing because the signature covers them.
  Check(X509_sign(state_->cert, state_->key, EVP_sha256()) > 0, "sign CA");
  WritePEM(certFile_, state_->cert, nullptr);
}

TestCA::~TestCA() = default;

CertFiles TestCA::Issue(const std::string& stem, const std::string& commonName, const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ips) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, commonName, state_->cert);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // With no names or addresses, the extension is left out altogether.
  if (!san.empty()) AddExt(cert, state_->cert, NID_subject_alt_name, san);
  AddExt(cert, state_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, state_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, state_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(cert, state_->cert, NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the leaf's own.
  Check(X509_sign(cert, state_->key, EVP_sha256()) > 0, "sign");
  CertFiles files{dir_ / (stem + ".pem"), dir_ / (stem + "-key.pem")};
  WritePEM(files.Cert, cert, nullptr);
  WritePEM(files.Key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Check(static_cast<bool>(in), "read file");
  return {std::istreambuf_iterator<char>(in), {}};
}

std::shared_ptr<grpc::ServerCredentials> ServerTLS(const CertFiles& cert, const std::filesystem::path& clientCA) {
  grpc::SslServerCredentialsOptions opts(clientCA.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                          : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  if (!clientCA.empty()) opts.pem_root_certs = ReadText(clientCA);
  // The pair holds the private key first, then the certificate.
  opts.pem_key_cert_pairs.push_back({ReadText(cert.Key), ReadText(cert.Cert)});
  return grpc::SslServerCredentials(opts);
}

}  // namespace grpcclient::testkit
