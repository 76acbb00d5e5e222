// TLS peers are verified: a server with a certificate nobody vouches for is
// refused before any request reaches it.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/http/http.h"
#include "tests/support/wait.h"

namespace strovia::http {
namespace {

// These deleters let unique_ptr release OpenSSL objects, which have to go through their own free
// functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A self-signed certificate for 127.0.0.1, made in memory.
bool MakeSelfSigned(std::unique_ptr<EVP_PKEY, KeyFree>& key,
                    std::unique_ptr<X509, CertFree>& cert) {
  key.reset(EVP_EC_gen("P-256"));
  cert.reset(X509_new());
  if (!key || !cert) return false;
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to an hour ahead, so that the dates are no ground for refusing it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This name belongs to the certificate and is edited in place, so it is neither set again nor
  // freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as self-signing requires. It has to be set before the
  // signature, which covers it.
  X509_set_issuer_name(cert.get(), name);
  return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
}

TEST(TLSTest, UntrustedCertificateIsRefused) {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
  ASSERT_TRUE(MakeSelfSigned(key, cert));
  httplib::SSLServer server(cert.get(), key.get());
  ASSERT_TRUE(server.is_valid());
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> hits{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.set_content("secret page", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { server.listen_after_bind(); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server.is_running(); }));

  auto resp = Client({.timeout = 5 * base::kSecond})
                  .Do(base::Context::Background(),
                      {.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
  // Stopped and joined before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process.
  server.stop();
  loop.join();

  ASSERT_FALSE(resp.has_value());
  // The request itself is well formed, so the failure has to come from the connection, with a
  // message that names the certificate.
  EXPECT_FALSE(base::Is(resp.error(), ErrInvalidRequest));
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos)
      << resp.error().message();
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace strovia::http
