/*
 * Builds EC P-256 keys and X.509 certificates with OpenSSL, returns them as PEM and DER texts with
 * pins, and runs the server half of TLS on loopback for tests. The helpers in the anonymous
 * namespace feed make_self_signed and make_ca_signed, and make_server_ctx turns a CertKey back
 * into an SSL_CTX. TlsServer owns a State that it shares with its accept loop and with one
 * coroutine per connection, so that state outlives the server object while those coroutines run.
 * Each accepted socket goes through accept_tls, which drives a non-blocking handshake by waiting
 * on the socket, and each successful stream is passed to the handler.
 */
#include "support/tls_certs.hpp"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "agent/node_socket.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::test {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;

// Deleters so OpenSSL objects are freed on every path, including the throws from die().
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Throws with the caller's label and the text of the oldest queued OpenSSL error; ERR_get_error
// removes that entry from the queue.
[[noreturn]] void die(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

PkeyPtr new_key() {
  // Each call generates a new key pair, so each certificate made with it has its own pin.
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) die("EVP_EC_gen");
  return k;
}

X509Ptr new_cert(EVP_PKEY* subject_key, const std::string& cn, EVP_PKEY* signer_key, X509* signer, bool ca,
                 bool expired, long serial) {
  X509Ptr x(X509_new());
  if (!x) die("X509_new");
  // Version field 2 means X.509 v3, which the basicConstraints extension added below needs.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // An expired certificate is valid from 30 days ago to 1 day ago; any other from 1 day ago to 30
  // days ahead, so a small clock difference cannot make it not yet valid.
  const long day = 24 * 3600;
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -30 * day);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), -day);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -day);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 30 * day);
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no signer the issuer is the subject itself, which makes the certificate self-signed;
  // otherwise the issuer is the signer's subject name.
  X509_set_issuer_name(x.get(), signer != nullptr ? X509_get_subject_name(signer) : name);
  if (X509_set_pubkey(x.get(), subject_key) != 1) die("X509_set_pubkey");
  if (ca) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The extension context names the issuer certificate (the signer, or this one when
    // self-signed) and the subject.
    X509V3_set_ctx(&v3, signer != nullptr ? signer : x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    if (ext == nullptr) die("X509V3_EXT_conf_nid");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed with the signer's key over SHA-256; for a self-signed certificate signer_key is the
  // subject key.
  if (X509_sign(x.get(), signer_key, EVP_sha256()) <= 0) die("X509_sign");
  return x;
}

std::string bio_text(BIO* b) {
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), x) != 1) die("PEM_write_bio_X509");
  return bio_text(b.get());
}

std::string key_pem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is written unencrypted.
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("PEM_write_bio_PrivateKey");
  return bio_text(b.get());
}

std::vector<std::uint8_t> cert_der(X509* x) {
  unsigned char* der = nullptr;
  // i2d allocates the buffer because der starts null; the bytes are copied out and the buffer
  // released with OPENSSL_free.
  int n = i2d_X509(x, &der);
  if (n <= 0) die("i2d_X509");
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string key_pin(X509* x) {
  unsigned char* spki = nullptr;
  // The pin covers only the DER-encoded SubjectPublicKeyInfo, so two certificates over the same
  // key share a pin.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  if (n <= 0) die("i2d_X509_PUBKEY");
  std::string pin = tlspin::FromSPKI({spki, static_cast<std::size_t>(n)});
  OPENSSL_free(spki);
  return pin;
}

}  // namespace

CertKey make_self_signed(const CertOptions& opts) {
  PkeyPtr key = new_key();
  // The key signs its own certificate with serial 1; chain_pem and ca_pin stay empty.
  X509Ptr x = new_cert(key.get(), opts.common_name, key.get(), nullptr, false, opts.expired, 1);
  return CertKey{cert_pem(x.get()), key_pem(key.get()), "", key_pin(x.get()), "", cert_der(x.get())};
}

CertKey make_ca_signed(const CertOptions& opts) {
  PkeyPtr ca_key = new_key();
  // The CA is never made expired; only the leaf follows opts.expired. Serials 1 and 2 keep the two
  // certificates distinct.
  X509Ptr ca = new_cert(ca_key.get(), "Test CA", ca_key.get(), nullptr, true, false, 1);
  PkeyPtr key = new_key();
  X509Ptr leaf = new_cert(key.get(), opts.common_name, ca_key.get(), ca.get(), false, opts.expired, 2);
  return CertKey{cert_pem(leaf.get()), key_pem(key.get()), cert_pem(ca.get()), key_pin(leaf.get()),
                 key_pin(ca.get()), cert_der(leaf.get())};
}

std::shared_ptr<SSL_CTX> make_server_ctx(const TlsServerOptions& opts) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) die("SSL_CTX_new");
  {
    BioPtr b(BIO_new_mem_buf(opts.cert.cert_pem.data(), static_cast<int>(opts.cert.cert_pem.size())));
    X509Ptr leaf(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    // The context takes its own reference to the certificate, so the local owner can free it at
    // the end of the block.
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) die("SSL_CTX_use_certificate");
  }
  {
    BioPtr b(BIO_new_mem_buf(opts.cert.key_pem.data(), static_cast<int>(opts.cert.key_pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) die("SSL_CTX_use_PrivateKey");
  }
  // Only the first certificate in chain_pem is read; a CertKey from make_ca_signed holds exactly
  // one there.
  if (opts.send_chain && !opts.cert.chain_pem.empty()) {
    BioPtr b(BIO_new_mem_buf(opts.cert.chain_pem.data(), static_cast<int>(opts.cert.chain_pem.size())));
    X509Ptr ca(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    // add1: the context takes its own reference.
    if (!ca || SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) != 1) die("SSL_CTX_add1_chain_cert");
  }
  if (opts.max_version != 0) {
    // Security level 0 in both the context and the cipher string lets protocols down to TLS 1.0
    // and their weaker ciphers be negotiated, up to max_version.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), opts.max_version);
  }
  // Partial writes plus moving write buffers let a write be retried with a different buffer
  // address after SSL_ERROR_WANT_WRITE; idle buffers are released.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

asio::awaitable<Result<agent::NodeStream>> accept_tls(tcp::socket sock, SSL_CTX* ctx) {
  std::error_code ec;
  // Non-blocking so SSL_do_handshake returns WANT_READ or WANT_WRITE instead of blocking the
  // thread that runs the io_context.
  sock.non_blocking(true, ec);
  if (ec) co_return fail("non_blocking: " + ec.message());
  agent::detail::SslPtr ssl(SSL_new(ctx));
  if (!ssl) co_return fail("SSL_new failed");
  BIO* bio = agent::detail::new_socket_bio(sock.native_handle());
  SSL_set_bio(ssl.get(), bio, bio);
  // Accept state makes this SSL object take the server side of the handshake.
  SSL_set_accept_state(ssl.get());
  for (;;) {
    // Cleared before each attempt so SSL_get_error judges this call alone.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int kind = SSL_get_error(ssl.get(), r);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      char buf[256] = {};
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      ERR_clear_error();
      co_return fail(std::string("server handshake: ") + buf);
    }
    // Waits for the readiness OpenSSL asked for, then retries the handshake; an error from the
    // wait, such as a closed socket, ends the attempt.
    auto [wec] = co_await sock.async_wait(kind == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                          as_tuple(asio::use_awaitable));
    if (wec) co_return fail("server handshake: " + wec.message());
  }
  // The returned stream takes over both the socket and the SSL object.
  co_return agent::NodeStream(std::move(sock), std::move(ssl));
}

// Shared through shared_ptr by the TlsServer, the accept loop and each serve_one coroutine; its
// counters and last_sni are plain, non-atomic fields.
struct TlsServer::State {
  explicit State(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  TlsServerOptions opts;
  std::shared_ptr<SSL_CTX> ctx;
  Handler handler;
  std::string last_sni;
  int handshakes = 0;
  int failed = 0;
  // Sockets accepted in stall mode, kept open and never read, so the client's handshake waits
  // until stop() closes them.
  std::vector<std::shared_ptr<tcp::socket>> stalled;
};

namespace {

asio::awaitable<void> serve_one(std::shared_ptr<TlsServer::State> st, tcp::socket sock) {
  auto s = co_await accept_tls(std::move(sock), st->ctx.get());
  if (!s) {
    ++st->failed;
    co_return;
  }
  ++st->handshakes;
  // The SNI is read after the handshake; a client that sent none leaves last_sni empty.
  const char* sni = SSL_get_servername(s->native_ssl(), TLSEXT_NAMETYPE_host_name);
  st->last_sni = sni != nullptr ? sni : "";
  // The handler receives the stream by value and owns it; this coroutine ends when the handler
  // does.
  co_await st->handler(std::move(*s));
}

asio::awaitable<void> accept_loop(std::shared_ptr<TlsServer::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(as_tuple(asio::use_awaitable));
    // Any accept error ends the loop, including the abort caused by stop() closing the acceptor.
    if (ec) co_return;
    if (st->opts.stall) {
      st->stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      continue;
    }
    // Each connection gets its own coroutine, so a slow handshake does not delay later accepts.
    asio::co_spawn(st->acceptor.get_executor(), serve_one(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

TlsServer::TlsServer(asio::io_context& io, TlsServerOptions opts, Handler handler)
    : state_(std::make_shared<State>(io)) {
  state_->opts = std::move(opts);
  // The context is built before listening, so a bad certificate or key throws from the constructor
  // before any socket is open.
  state_->ctx = make_server_ctx(state_->opts);
  state_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Port 0 lets the system pick; the chosen port is read back here.
  port_ = state_->acceptor.local_endpoint().port();
  // The accept loop only makes progress once the caller runs the io_context.
  asio::co_spawn(io, accept_loop(state_), asio::detached);
}

TlsServer::~TlsServer() { stop(); }

std::string TlsServer::last_server_name() const { return state_->last_sni; }
int TlsServer::handshakes() const { return state_->handshakes; }
int TlsServer::failed_handshakes() const { return state_->failed; }

void TlsServer::stop() {
  std::error_code ec;
  // Errors on close are ignored; closing the acceptor cancels the pending accept. Connections
  // already handed to the handler are not closed here.
  state_->acceptor.close(ec);
  for (auto& s : state_->stalled) s->close(ec);
  state_->stalled.clear();
}

}  // namespace crv::test
