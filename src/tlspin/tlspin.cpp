#include "tlspin/tlspin.hpp"

#include <array>
#include <cstdio>
#include <regex>
#include <system_error>

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/quote.hpp"


namespace crv::tlspin {

namespace {

// What the verify callback of one SSL_CTX knows: set once by ClientConfig, then only read.
struct PinState {
  std::string node;
  std::string server_name;
  std::vector<std::string> pins;
};

void free_pin_state(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<PinState>(static_cast<PinState*>(ptr)).reset();
}

void free_stashed_error(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<Error>(static_cast<Error*>(ptr)).reset();
}

// Ex-data slots: allocated once, thread-safely, and never changed afterwards.
int pin_state_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_pin_state);
  return index;
}

int handshake_error_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_stashed_error);
  return index;
}

const std::regex& pin_pattern() {
  static const std::regex pattern("^sha256/[A-Za-z0-9+/]{43}=$", std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

// The text of the most recent OpenSSL error on this thread, or `fallback`. Clears the queue.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : fmt::format("error {:#x}", code);
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

void stash_error(SSL* ssl, Error err) {
  auto owned = std::make_unique<Error>(std::move(err));
  std::unique_ptr<Error>(static_cast<Error*>(SSL_get_ex_data(ssl, handshake_error_index()))).reset();
  if (SSL_set_ex_data(ssl, handshake_error_index(), owned.get()) == 1) owned.release();
}

// Runs in place of OpenSSL's own chain verification (so no chain, date, issuer or name
// check ever happens) once the node's certificates have arrived, in every handshake.
int verify_pins(X509_STORE_CTX* store, void* arg) {
  const auto* state = static_cast<const PinState*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Status verdict;
  // The first certificate the node presented; the rest of its chain is ignored, so a
  // matching key further up the chain never lets a node in.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    verdict = fail(errorf("node {} ({}) sent no TLS certificate", state->node, state->server_name));
  } else {
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len <= 0) {
      verdict = fail(errorf("TLS certificate of {} is unreadable: {}", state->server_name,
                            Error::New(openssl_reason("cannot encode certificate"))));
    } else {
      verdict = Verify(state->server_name, {der, static_cast<std::size_t>(len)}, state->pins);
      OPENSSL_free(der);
    }
  }
  if (verdict) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  if (ssl != nullptr) stash_error(ssl, std::move(verdict.error()));
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string NoPinsError::text() const { return fmt::format("node {} has no TLS pin from the control plane", node); }

std::string MismatchError::text() const {
  return fmt::format("TLS pin mismatch for {}: got {}, expected one of {}", host, got, join(want, ", "));
}

bool ValidPin(std::string_view pin) { return std::regex_match(pin.begin(), pin.end(), pin_pattern()); }

std::string FromSPKI(std::span<const std::uint8_t> spki_der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(spki_der.data(), spki_der.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure can get here; no pin can equal this text.
    ERR_clear_error();
    return "sha256/?";
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest_len));
  return "sha256/" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

Status Verify(std::string_view server_name, std::span<const std::uint8_t> cert_der,
              std::span<const std::string> pins) {
  const unsigned char* p = cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())), &X509_free);
  if (!cert) {
    return fail(errorf("TLS certificate of {} is unreadable: {}", server_name,
                       Error::New("x509: " + openssl_reason("malformed certificate"))));
  }
  if (p != cert_der.data() + cert_der.size()) {
    return fail(errorf("TLS certificate of {} is unreadable: {}", server_name, Error::New("x509: trailing data")));
  }
  unsigned char* spki = nullptr;
  int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (spki_len <= 0) {
    return fail(errorf("TLS certificate of {} is unreadable: {}", server_name,
                       Error::New("x509: " + openssl_reason("malformed public key"))));
  }
  std::string got = FromSPKI({spki, static_cast<std::size_t>(spki_len)});
  OPENSSL_free(spki);
  for (const std::string& pin : pins) {
    if (pin == got) return {};
  }
  MismatchError mismatch{std::string(server_name), std::move(got), std::vector<std::string>(pins.begin(), pins.end())};
  std::string text = mismatch.text();
  return fail(Error::WithKind(std::move(mismatch), std::move(text)));
}

Status Settings::Prepare(SSL* ssl) const {
  SSL_set_connect_state(ssl);
  // Server name indication carries host names only: an IP literal is not sent.
  std::string_view name = server_name;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string host(name);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (ec && !host.empty()) {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return fail(fmt::format("SSL_set_tlsext_host_name: {}", openssl_reason("cannot set server name")));
    }
  }
  return {};
}

Result<Settings> ClientConfig(std::string_view node, std::string_view server_name,
                              std::span<const std::string> pins) {
  if (pins.empty()) {
    NoPinsError e{std::string(node)};
    std::string text = e.text();
    return fail(Error::WithKind(std::move(e), std::move(text)));
  }
  for (const std::string& pin : pins) {
    if (!ValidPin(pin)) {
      return fail(errorf("node {} has a malformed TLS pin {} from the control plane", node, quote(pin)));
    }
  }
  auto state = std::make_unique<PinState>(
      PinState{std::string(node), std::string(server_name), std::vector<std::string>(pins.begin(), pins.end())});

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(fmt::format("SSL_CTX_new: {}", openssl_reason("out of memory")));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail(fmt::format("SSL_CTX_set_min_proto_version: {}", openssl_reason("failed")));
  }
  // The callback decides alone: it replaces chain verification, and no host name is
  // ever set for checking. VERIFY_PEER makes its refusal fail the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_pins, state.get());
  // Buffers go back to the allocator while a connection is idle (thousands of idle
  // node connections); writes may complete record by record and be retried from a
  // moved buffer, which is what non-blocking async writes need.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // The SSL_CTX owns the state from here: it is freed with the last reference to the
  // context, which SSL objects made from it also hold.
  if (SSL_CTX_set_ex_data(ctx.get(), pin_state_index(), state.get()) != 1) {
    return fail(fmt::format("SSL_CTX_set_ex_data: {}", openssl_reason("failed")));
  }
  state.release();

  Settings out;
  out.ctx = std::shared_ptr<SSL_CTX>(ctx.release(), SslCtxFree{});
  out.node = std::string(node);
  out.server_name = std::string(server_name);
  return out;
}

Error TakeHandshakeError(SSL* ssl) {
  if (ssl == nullptr) return {};
  std::unique_ptr<Error> owned(static_cast<Error*>(SSL_get_ex_data(ssl, handshake_error_index())));
  if (!owned) return {};
  SSL_set_ex_data(ssl, handshake_error_index(), nullptr);
  return std::move(*owned);
}

}  // namespace crv::tlspin
