// Node certificate pinning.
//
// A relay node is trusted because the public key in its TLS certificate hashes to one
// of the pins the control plane announced for it, not because a certificate authority
// vouches for it. A pin is "sha256/" followed by the padded standard base64 of the
// SHA-256 digest of the certificate's DER SubjectPublicKeyInfo (51 characters).
//
// ClientConfig turns a node's pin list into TLS client settings (an OpenSSL SSL_CTX)
// whose only certificate test is the pin comparison: chain, dates, issuer and host name
// are never looked at, and only the first (leaf) certificate the node presents counts.
// A failed pin check fails the handshake; the check's own Error (MismatchError, ...) is
// kept on the SSL object and taken back with TakeHandshakeError, so the dialer's
// caller can recognise it by kind:
//
//   auto settings = tlspin::ClientConfig(node, host, pins);      // Result<Settings>
//   SSL* ssl = SSL_new(settings->ctx.get());
//   settings->Prepare(ssl);                                       // server name (SNI)
//   ... handshake fails ...
//   if (Error e = tlspin::TakeHandshakeError(ssl)) return e;      // e.as<MismatchError>()
//
// Thread safety: FromSPKI, Verify, ValidPin and ClientConfig have no shared mutable
// state and may be called from any thread. A Settings value is immutable; its SSL_CTX
// may serve any number of connections at once (the callback only reads its own copy of
// the pins). TakeHandshakeError must be called by the one thread driving that SSL.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.hpp"

namespace crv::tlspin {

// The node has no pin at all; nothing was dialled.
struct NoPinsError {
  std::string node;
  // "node <node> has no TLS pin from the control plane"
  std::string text() const;
};

// The key of the node's leaf certificate is not among the accepted pins.
struct MismatchError {
  std::string host;               // the server name that was dialled
  std::string got;                // the pin computed from the node's certificate
  std::vector<std::string> want;  // the accepted pins (a copy)
  // "TLS pin mismatch for <host>: got <got>, expected one of <want joined by ", ">"
  std::string text() const;
};

// The pin pattern "^sha256/[A-Za-z0-9+/]{43}=$": prefix, standard base64 alphabet and
// length only (the last digit before '=' is not checked).
bool ValidPin(std::string_view pin);

// "sha256/" + standard padded base64 of SHA-256(spki_der).
std::string FromSPKI(std::span<const std::uint8_t> spki_der);

// Parses the DER certificate and compares the pin of its raw SubjectPublicKeyInfo with
// each accepted pin as exact text. Errors: "TLS certificate of <server> is unreadable:
// <cause>", or a MismatchError.
Status Verify(std::string_view server_name, std::span<const std::uint8_t> cert_der,
              std::span<const std::string> pins);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

// TLS client settings for one node. Cheap to copy (the SSL_CTX is shared).
struct Settings {
  std::shared_ptr<SSL_CTX> ctx;  // TLS 1.2 minimum, pin-check callback, nothing else
  std::string node;              // the node's name
  std::string server_name;       // sent as the server name indication (SNI)

  // Sets up a fresh SSL made from `ctx` for a connection: the server name indication
  // (not sent for an IP literal, which SNI cannot carry) and client mode.
  Status Prepare(SSL* ssl) const;
};

// Builds the settings for node `node` reached under the name `server_name`.
// Errors (before any connection): NoPinsError for an empty list; "node <node> has a
// malformed TLS pin <pin quoted> from the control plane" for the first pin that does
// not match the pattern. The pins are copied: later changes to the caller's list do not
// change what the settings accept.
Result<Settings> ClientConfig(std::string_view node, std::string_view server_name,
                              std::span<const std::string> pins);

// The error the pin check recorded on `ssl` during a failed handshake, or an empty
// Error when the check did not fail. Taking it clears it.
Error TakeHandshakeError(SSL* ssl);

}  // namespace crv::tlspin
