// The TLS client set-up: what OpenSSL will really offer, and whom it will trust.

#include <openssl/ssl.h>

#include "lab_server.hpp"
#include "lxd/tls_context.hpp"

namespace skiff::lxd::test {
namespace {

TlsArgs labTls() { return labArgs(Via::https).tls; }

// OpenSSL drops names it does not know from a cipher list without a word: check the result.
TEST(TlsContext, OffersTheFourTls12SuitesInOrderAndTls13) {
  auto tls = makeTlsContext(labTls(), "127.0.0.1");
  ASSERT_TRUE(tls) << tls.failure().text;
  SSL_CTX* ctx = tls->context->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0);  // no upper bound: TLS 1.3 stays on

  std::vector<std::string> tls12, tls13;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    (name.rfind("TLS_", 0) == 0 ? tls13 : tls12).push_back(name);  // TLS 1.3 suites are named TLS_*
  }
  EXPECT_EQ(tls12, (std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                             "ECDHE-ECDSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"}));
  EXPECT_FALSE(tls13.empty());
}

TEST(TlsContext, ExpectedServerNameIsThePinnedCertificatesFirstDnsName) {
  // The lab daemon's certificate names "DNS:<host name>, IP:127.0.0.1, IP:::1".
  std::string dns = skiff::test::shell(
      "openssl x509 -in " + skiff::test::labDir() + "/server.crt -noout -ext subjectAltName | grep -o 'DNS:[^,]*' | head -1");
  ASSERT_EQ(dns.rfind("DNS:", 0), 0u) << dns;
  dns = dns.substr(4, dns.find_first_of("\n") - 4);

  auto pinned = makeTlsContext(labTls(), "127.0.0.1");
  ASSERT_TRUE(pinned) << pinned.failure().text;
  EXPECT_EQ(pinned->serverName, dns);

  TlsArgs unpinned = labTls();
  unpinned.serverCert.clear();
  auto plain = makeTlsContext(unpinned, "127.0.0.1");
  ASSERT_TRUE(plain) << plain.failure().text;
  EXPECT_EQ(plain->serverName, "127.0.0.1");
}

// client.ca replaces the system's roots; it may hold several certificates.
TEST(TlsContext, ClientCaDecidesWhomToTrust) {
  ConnectionArgs trusting = labArgs(Via::https);
  trusting.tls.clientCA = trusting.tls.clientCert + trusting.tls.serverCert;
  trusting.tls.serverCert.clear();
  auto server = run(Server::connect(trusting));
  EXPECT_TRUE(server) << server.failure().text;

  ConnectionArgs distrusting = labArgs(Via::https);
  distrusting.tls.clientCA = distrusting.tls.clientCert;
  distrusting.tls.serverCert.clear();
  auto refused = run(Server::connect(distrusting));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.failure().text.find("certificate verify failed"), std::string::npos) << refused.failure().text;
}

}  // namespace
}  // namespace skiff::lxd::test
