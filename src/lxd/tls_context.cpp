/*
 * Builds a client context that presents the client's certificate and verifies the server. Trust
 * comes from the pinned server certificate, the given CA or both, and from the system's default
 * paths only when neither is given. The expected server name travels beside the context, for the
 * connecting code to check during the handshake. OpenSSL reports errors through a per-thread
 * queue, which the helpers empty so that an old entry is not taken for a later failure's cause.
 */
#include "lxd/tls_context.hpp"
#include "base/wire_texts.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>

namespace skiff::lxd {
namespace ssl = boost::asio::ssl;

namespace {

// The four TLS 1.2 suites the daemon has always accepted, in this order of preference.
// TLS 1.3 stays enabled with OpenSSL's defaults: LXD 5.0 refuses 1.2 unless told otherwise.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

std::string openSslError(const char* fallback) {
  // Takes the oldest queued error and drops the rest; the fallback serves when the queue is empty.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr readPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  // Reads only the first certificate of the text; null when there is none that parses.
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  return cert;
}

std::string firstDnsName(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {};
  std::string found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && found.empty(); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_STRING* s = name->d.dNSName;
    // The length is passed explicitly because an ASN.1 string need not end in a NUL.
    found.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(names);
  return found;
}

}  // namespace

Result<TlsContext> makeTlsContext(const TlsArgs& tls, const std::string& host) {
  if (tls.clientCert.empty() || tls.clientKey.empty()) return fail(wire::missingClientCertificate);

  TlsContext out;
  out.serverName = host;
  out.context = std::make_shared<ssl::context>(ssl::context::tls_client);
  ssl::context& ctx = *out.context;
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) return fail(openSslError(wire::noUsableCipher));

  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(tls.clientCert), ec);
  if (ec) return fail(ec.message());
  ctx.use_private_key(boost::asio::buffer(tls.clientKey), ssl::context::pem, ec);
  if (ec) return fail(ec.message());
  if (SSL_CTX_check_private_key(native) != 1) return fail(openSslError(wire::keyMismatch));

  X509Ptr pinned;
  if (!tls.serverCert.empty()) {
    // The result is tested at once, so a malformed pin fails instead of falling back to the
    // default paths below.
    pinned = readPem(tls.serverCert);
    if (!pinned) return fail(wire::invalidRemoteCertificate);
  }
  if (!tls.clientCA.empty()) {
    ctx.add_certificate_authority(boost::asio::buffer(tls.clientCA), ec);
    if (ec) return fail(ec.message());
  }
  if (pinned) {
    // The store takes its own reference, so pinned may be freed when this function returns.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(native), pinned.get()) != 1)
      return fail(openSslError(wire::cannotTrustRemote));
    // The daemon's certificate is self-signed and not a CA: trust it as an anchor by itself.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(native), X509_V_FLAG_PARTIAL_CHAIN);
    if (std::string dns = firstDnsName(pinned.get()); !dns.empty()) out.serverName = dns;
  }
  if (tls.clientCA.empty() && !pinned) {
    ctx.set_default_verify_paths(ec);
    if (ec) return fail(ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return out;
}

}  // namespace skiff::lxd
