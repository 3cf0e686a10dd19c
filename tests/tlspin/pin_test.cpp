/*
 * Tests the pin helpers: FromSPKI, which turns a certificate's public key into a pin, the ValidPin
 * syntax check, the errors and settings from ClientConfig, and Verify, which compares a DER
 * certificate against a pin list. A pin is "sha256/" followed by 44 base64 characters ending in
 * "=", 51 characters in all. One test checks the computed pin against an external openssl pipeline
 * and skips when that command is absent. Error tests check both the typed error reached through
 * as<>() and the exact message text.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tls_certs.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::tlspin {
namespace {

// Returns the command's whole stdout with trailing newline and CR characters removed. If popen
// fails it returns an empty string, which the caller's size check then catches.
std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Pins that are valid in form but match no key: 43 body characters plus "=", 44 in all.
const std::string kGood1 = "sha256/" + std::string(43, 'A') + "=";
// The '+' shows that the standard base64 alphabet is accepted in the body.
const std::string kGood2 = "sha256/" + std::string(42, 'b') + "+=";

TEST(FromSPKI, KnownVector) {
  // SHA-256 of no bytes.
  EXPECT_EQ(FromSPKI({}), "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(FromSPKI, AgreesWithTheOpensslCommandLine) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  test::CertKey ck = test::make_self_signed();
  char dir[] = "/tmp/crv-pin-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/cert.pem";
  std::ofstream(path) << ck.cert_pem;
  std::string want = run_shell("openssl x509 -in " + path +
                               " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                               "base64");
  std::remove(path.c_str());
  ::rmdir(dir);
  // SHA-256 gives 32 bytes, whose base64 is 44 characters with one "=" of padding; "sha256/" adds
  // 7, for 51.
  ASSERT_EQ(want.size(), 44u);
  EXPECT_EQ(ck.pin, "sha256/" + want);
  EXPECT_EQ(ck.pin.size(), 51u);
  EXPECT_TRUE(Verify("node.test", ck.cert_der, std::vector<std::string>{"sha256/" + want}));
}

TEST(ValidPin, Pattern) {
  struct Case {
    std::string pin;
    bool ok;
  };
  const std::string body = std::string(42, 'a') + "Z";
  // The cases fix the exact shape: a lowercase "sha256/" prefix, 43 standard-alphabet characters
  // and a single "=", with nothing before or after; bodies of 42 or 44 characters fail.
  const std::vector<Case> cases = {
      {"sha256/" + body + "=", true},
      {kGood2, true},
      {"sha256/" + std::string(43, '9') + "=", true},  // the last digit is not checked
      {"SHA256/" + body + "=", false},
      {"Sha256/" + body + "=", false},
      {"sha256/" + body, false},                        // no '='
      {"sha256/" + std::string(42, 'a') + "-=", false},  // URL-safe alphabet
      {"sha256/" + std::string(42, 'a') + "_=", false},
      {"sha256/" + body + "==", false},
      {"sha256/" + body + "= ", false},
      {" sha256/" + body + "=", false},
      {"sha256/" + body + "=\n", false},
      {"sha256/" + std::string(44, 'a') + "=", false},
      {"sha256/" + std::string(42, 'a') + "=", false},
      {"sha1/" + body + "=", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPin(c.pin), c.ok) << c.pin;
}

TEST(ClientConfig, EmptyListIsNoPinsError) {
  auto r = ClientConfig("eu-1", "eu1.example", {});
  ASSERT_FALSE(r);
  const NoPinsError* k = r.error().as<NoPinsError>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->node, "eu-1");
  EXPECT_EQ(r.error().message(), "node eu-1 has no TLS pin from the control plane");
  EXPECT_EQ(r.error().as<MismatchError>(), nullptr);
}

TEST(ClientConfig, FirstMalformedPinIsNamedQuoted) {
  // Only the first malformed entry is reported, quoted, with its quote and tab escaped; "also bad"
  // never appears in the message.
  std::vector<std::string> pins = {kGood1, "sha256/bad\"pin\t", kGood2, "also bad"};
  auto r = ClientConfig("eu-1", "eu1.example", pins);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node eu-1 has a malformed TLS pin \"sha256/bad\\\"pin\\t\" from the control plane");
  EXPECT_EQ(r.error().as<NoPinsError>(), nullptr);
}

TEST(ClientConfig, GoodPinsGiveSettings) {
  std::vector<std::string> pins = {kGood1, kGood2};
  auto r = ClientConfig("eu-1", "eu1.example", pins);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->ctx, nullptr);
  EXPECT_EQ(r->server_name, "eu1.example");
  EXPECT_EQ(r->node, "eu-1");
  EXPECT_EQ(SSL_CTX_get_min_proto_version(r->ctx.get()), TLS1_2_VERSION);
  // In OpenSSL, 0 means no maximum version is set, so any version from TLS 1.2 up is allowed.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(r->ctx.get()), 0);
}

TEST(Verify, AcceptsAnyListedPinAsExactText) {
  test::CertKey ck = test::make_self_signed();
  EXPECT_TRUE(Verify("h", ck.cert_der, std::vector<std::string>{kGood1, ck.pin}));
  EXPECT_TRUE(Verify("h", ck.cert_der, std::vector<std::string>{ck.pin}));
}

TEST(Verify, MismatchCarriesHostGotAndWant) {
  test::CertKey ck = test::make_self_signed();
  std::string lower = ck.pin;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper = ck.pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The real pin with its case changed differs from it only in case, since the lowercase variant
  // is used unless it equals the pin. Its rejection shows that pins are compared as exact text.
  std::vector<std::string> want = {kGood1, lower != ck.pin ? lower : upper};
  auto r = Verify("eu1.example", ck.cert_der, want);
  ASSERT_FALSE(r);
  const MismatchError* m = r.error().as<MismatchError>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->host, "eu1.example");
  EXPECT_EQ(m->got, ck.pin);
  EXPECT_EQ(m->want, want);
  EXPECT_EQ(r.error().message(),
            "TLS pin mismatch for eu1.example: got " + ck.pin + ", expected one of " + want[0] + ", " + want[1]);
}

TEST(Verify, UnreadableCertificateNamesTheServer) {
  test::CertKey ck = test::make_self_signed();
  std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  std::vector<std::uint8_t> trailing = ck.cert_der;
  trailing.push_back(0);
  // The three inputs are empty, a short byte string, and a valid certificate with one extra byte.
  // The last shows that trailing data after the certificate is rejected, not ignored.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, junk, trailing}) {
    auto r = Verify("eu1.example", bytes, std::vector<std::string>{ck.pin});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("TLS certificate of eu1.example is unreadable: ", 0), 0u) << r.error().message();
    // Each of these errors keeps an underlying cause.
    EXPECT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().as<MismatchError>(), nullptr);
  }
}

}  // namespace
}  // namespace crv::tlspin
