#pragma once
// A fresh certificate authority and a server certificate signed by it, made at run time for tests and
// the local run, so that no key is ever checked in.
#include <string>
#include <vector>

namespace service {

struct TestCertificates {
  std::string caFile;    // the CA certificate (PEM): what a client trusts
  std::string certFile;  // the server certificate (PEM)
  std::string keyFile;   // the server's private key (PEM, readable by the owner only)
};

// Writes ca.pem, server.pem and server.key into folder (created when missing). The server certificate
// names dnsNames and ipAddresses as subject alternative names; both may be empty (a certificate that
// names no host a client could ask for).
bool MakeTestCertificates(const std::string& folder, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses, TestCertificates* out,
                          std::string* error = nullptr);

}  // namespace service
