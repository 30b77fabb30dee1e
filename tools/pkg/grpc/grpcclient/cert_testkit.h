// Test support: a certificate authority made at test time and the certificates it signs, as
// PEM files in a folder of the test's own, plus server credentials from them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>

namespace grpcclient::testkit {

struct CertFiles {
  std::filesystem::path Cert;
  std::filesystem::path Key;
};

class TestCA {
 public:
  // Makes the authority's key and self-signed certificate in dir; throws on failure.
  TestCA(std::filesystem::path dir, const std::string& name);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::filesystem::path& CertFile() const { return certFile_; }
  // A certificate for both server and client use, with the DNS names and IP addresses as its
  // subject alternative names; files "<stem>.pem" and "<stem>-key.pem".
  CertFiles Issue(const std::string& stem, const std::string& commonName, const std::vector<std::string>& dnsNames,
                  const std::vector<std::string>& ips) const;

 private:
  struct State;
  std::filesystem::path dir_;
  std::filesystem::path certFile_;
  std::unique_ptr<State> state_;
};

// TLS server credentials for cert; with a client CA file every client must present a
// certificate that chains to it.
std::shared_ptr<grpc::ServerCredentials> ServerTLS(const CertFiles& cert, const std::filesystem::path& clientCA = {});

std::string ReadText(const std::filesystem::path& p);

}  // namespace grpcclient::testkit
