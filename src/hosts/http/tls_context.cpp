#include "hosts/http/tls_context.h"

#include <openssl/ssl.h>

#include <boost/beast/core/error.hpp>
#include <stdexcept>
#include <string>

namespace agn {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2: forward secrecy (ECDHE) and authenticated encryption (AES-GCM, ChaCha20-Poly1305)
// only, the strongest first for each key type.
constexpr const char* default_tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::shared_ptr<ssl::context> load_tls_context(const http_server_settings& s) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* const native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use | ssl::context::no_compression);
  SSL_CTX_set_options(native,
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  if (s.tls_min_version != "1.2" && s.tls_min_version != "1.3") {
    throw std::runtime_error("unknown TLS version \"" + s.tls_min_version + "\": give 1.2 or 1.3");
  }
  SSL_CTX_set_min_proto_version(native,
                                s.tls_min_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  const std::string& ciphers = s.tls_ciphers.empty() ? default_tls12_ciphers : s.tls_ciphers;
  if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1) {
    throw std::runtime_error("no TLS 1.2 cipher suite in \"" + ciphers + "\"");
  }
  // A handshake's buffers are given back while a connection waits, and a resumed session
  // costs one entry of a bounded cache.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_sess_set_cache_size(native, 20'000);
  // A TLS 1.3 session's one ticket (a cache key, tickets being off) is not sent at the end of
  // the handshake, as a send of its own, but asked for with the first answer and sent in the
  // same write (see session::send).
  SSL_CTX_set_num_tickets(native, 0);
  beast::error_code ec;
  const std::string& cert = s.tls_cert;
  const std::string& key = s.tls_key;
  context->use_certificate_chain_file(cert, ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS certificate \"" + cert + "\": " + ec.message());
  }
  context->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("cannot use the TLS key \"" + key + "\" with the certificate \"" +
                             cert + "\": " + ec.message());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("the TLS key \"" + key + "\" does not belong to the certificate \"" +
                             cert + "\"");
  }
  return context;
}

}  // namespace agn
