/*
 * Makes a throwaway certificate authority and a server certificate signed by it with OpenSSL, and
 * writes both with the server's key as PEM files. MakeTestCertificates drives the steps: keys
 * first, then the self-signed CA, then the server certificate, then the files. NewCert fills what
 * both certificates have in common and leaves issuer, extensions and signature to the caller. A
 * signature covers all fields set before it, so signing comes last for each certificate. The CA
 * key stays in memory and is freed on return, so nothing more can be signed by that CA later.
 */
#include "service/core/test_certs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/os/paths.h"

namespace service {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// value is in OpenSSL's configuration syntax. The context tells it where to look: "hash" is
// computed from cert's public key, while "keyid:always" copies the key identifier of issuer. For
// the CA both are the same certificate.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added; -1 appends.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert NewCert(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the number fits its 12 bytes in DER; 0xff as first byte would need a
  // zero byte in front to stay positive, 0x7f does not.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a verifier whose clock runs slightly behind still accepts it, until
  // 604800 seconds (a week) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane local service"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

bool WritePem(const std::string& path, int mode, bool (*write)(FILE*, void*), void* what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // From here the stream owns fd and fclose closes it; only a failed fdopen leaves it to be closed
  // by hand.
  FILE* f = ::fdopen(fd, "we");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  const bool ok = write(f, what);
  // fclose runs first so the file is closed even after a failed write, and its result counts
  // because buffered bytes may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

bool WriteCert(FILE* f, void* cert) { return PEM_write_X509(f, static_cast<X509*>(cert)) == 1; }
bool WriteKey(FILE* f, void* key) {
  return PEM_write_PrivateKey(f, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool MakeTestCertificates(const std::string& folder, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses, TestCertificates* out, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (out == nullptr) return fail("no output");
  if (!platform::CreateFolderChain(folder)) return fail("cannot create the folder");
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return fail("key generation failed");

  Cert ca = NewCert(caKey.get(), "Corvane Test CA");
  if (!ca) return fail("no CA certificate");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // The CA needs its subject key identifier before the server certificate is built, since that
  // one's authority key identifier is taken from it.
  if (!AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0)
    return fail("signing the CA failed");

  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  const std::string cn = !dnsNames.empty() ? dnsNames.front() : !ipAddresses.empty() ? ipAddresses.front()
                                                                                       : "no-host.invalid";
  Cert server = NewCert(serverKey.get(), cn);
  if (!server) return fail("no server certificate");
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  // Without names the alternative name extension is left out altogether. The signature is made
  // with the CA's key, not the server's own.
  if (!AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !AddExtension(server.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0)
    return fail("signing the server certificate failed");

  const std::string dir = platform::WithTrailingSep(folder);
  TestCertificates made{dir + "ca.pem", dir + "server.pem", dir + "server.key"};
  // out is set only after all three files are written; on failure it keeps its old value, though
  // some files may already exist.
  if (!WritePem(made.caFile, 0644, &WriteCert, ca.get()) || !WritePem(made.certFile, 0644, &WriteCert, server.get()) ||
      !WritePem(made.keyFile, 0600, &WriteKey, serverKey.get()))
    return fail("writing the files failed");
  *out = made;
  return true;
}

}  // namespace service
