// Bulk throughput of one node stream over loopback, against the floor of two blocking
// OpenSSL endpoints on plain sockets. Sender and receiver run on two threads in both.
//
//   node_stream_bench --benchmark_min_time=2
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "agent/node_socket.hpp"
#include "agent/node_stream.hpp"
#include "tlspin/tlspin.hpp"

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using crv::agent::NodeStream;

// Each iteration moves 256 MiB in 64 KiB writes, 4096 writes; SetBytesProcessed multiplies the
// iteration count by this total.
constexpr std::size_t kTotal = 256 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// ctx owns the SSL_CTX and frees it with SSL_CTX_free; pin is the tlspin form of the certificate's
// public key, handed to ClientConfig as its only pin.
struct Server {
  std::shared_ptr<SSL_CTX> ctx;
  std::string pin;
};

// A server context with a fresh self-signed EC certificate, and that key's pin.
Server make_server() {
  // Version value 2 is X.509 v3; serial 1, valid for one hour from now, self-issued and signed
  // with its own key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  Server s;
  s.ctx = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(s.ctx.get(), x);
  SSL_CTX_use_PrivateKey(s.ctx.get(), key);
  unsigned char* spki = nullptr;
  // i2d allocates the DER SubjectPublicKeyInfo into spki and returns its length n; the pin is
  // computed from those bytes, which are then freed.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  s.pin = crv::tlspin::FromSPKI({spki, static_cast<std::size_t>(n)});
  OPENSSL_free(spki);
  // The context keeps its own references to certificate and key, so the local ones are released
  // here.
  X509_free(x);
  EVP_PKEY_free(key);
  return s;
}

// Floor: blocking SSL_write / SSL_read on connected loopback sockets, two threads.
void BM_RawSslPair(benchmark::State& state) {
  Server srv = make_server();
  std::shared_ptr<SSL_CTX> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client skips verification; this path measures only the transfer.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  // Connecting before accept works because the listening socket queues the connection; a and b are
  // then the two ends of one loopback connection.
  a.connect(acc.local_endpoint());
  acc.accept(b);
  SSL* cs = SSL_new(cctx.get());
  SSL* ss = SSL_new(srv.ctx.get());
  SSL_set_fd(cs, a.native_handle());
  SSL_set_fd(ss, b.native_handle());
  // Both handshake sides block, so the server side runs on a thread while this thread runs the
  // client side.
  std::thread hs([&] { SSL_accept(ss); });
  SSL_connect(cs);
  hs.join();
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    // Each iteration starts a reader that stops after kTotal bytes or on error, while this thread
    // writes 4096 chunks; joining the reader ends the timed work.
    std::thread reader([&] {
      std::size_t got = 0;
      while (got < kTotal) {
        int n = SSL_read(ss, in.data(), static_cast<int>(in.size()));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    });
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) SSL_write(cs, out.data(), static_cast<int>(kChunk));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  SSL_free(cs);
  SSL_free(ss);
}

// Drives the server handshake by hand on a non-blocking socket, waiting for readability or
// writability as SSL_get_error asks, then hands socket and SSL object to NodeStream. read_ahead
// lets OpenSSL read past the current record; SSL_MODE_RELEASE_BUFFERS frees idle record buffers.
asio::awaitable<crv::Result<NodeStream>> server_side(tcp::socket sock, SSL_CTX* ctx, bool read_ahead) {
  sock.non_blocking(true);
  crv::agent::detail::SslPtr ssl(SSL_new(ctx));
  BIO* bio = crv::agent::detail::new_socket_bio(sock.native_handle());
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_accept_state(ssl.get());
  SSL_set_read_ahead(ssl.get(), read_ahead ? 1 : 0);
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  for (;;) {
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int kind = SSL_get_error(ssl.get(), r);
    // Any other error ends the coroutine with a failure result instead of waiting again.
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) co_return crv::fail("server handshake failed");
    co_await sock.async_wait(kind == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                             asio::use_awaitable);
  }
  co_return NodeStream(std::move(sock), std::move(ssl));
}

// One node stream (client, writing) to a node stream (server, reading), each on its
// own thread and io_context.
void run_streams(benchmark::State& state, bool tls, bool read_ahead) {
  Server srv = make_server();
  asio::io_context io_send, io_recv;
  tcp::acceptor acc(io_recv, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Stays empty for plain runs, and dial_node then receives nullopt.
  std::optional<crv::tlspin::Settings> settings;
  if (tls) settings = *crv::tlspin::ClientConfig("bench", "node.bench", std::vector<std::string>{srv.pin});

  std::optional<NodeStream> client, server;
  // Setup: one coroutine accepts and builds the server end while the other dials; each context
  // runs on its own thread until its coroutine ends, and restart() makes both runnable again for
  // the loop.
  asio::co_spawn(io_recv, [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    if (tls) {
      server.emplace(std::move(*co_await server_side(std::move(s), srv.ctx.get(), read_ahead)));
    } else {
      server.emplace(std::move(s));
    }
  }, asio::detached);
  asio::co_spawn(io_send, [&]() -> asio::awaitable<void> {
    auto r = co_await crv::agent::dial_node(io_send.get_executor(), "127.0.0.1", acc.local_endpoint().port(), settings,
                                            crv::Context{});
    client.emplace(std::move(*r));
  }, asio::detached);
  std::thread t([&] { io_recv.run(); });
  io_send.run();
  t.join();
  io_send.restart();
  io_recv.restart();

  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    // Per iteration, reader and writer coroutines are spawned on separate contexts, the receiving
    // one run on a fresh thread; the iteration ends when both contexts run out of work, after the
    // reader has kTotal bytes or an error.
    asio::co_spawn(io_recv, [&]() -> asio::awaitable<void> {
      std::size_t got = 0;
      while (got < kTotal) {
        auto [ec, n] = co_await server->async_read_some(asio::buffer(in), as_tuple(asio::use_awaitable));
        if (ec) break;
        got += n;
      }
    }, asio::detached);
    asio::co_spawn(io_send, [&]() -> asio::awaitable<void> {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
        co_await asio::async_write(*client, asio::buffer(out), asio::use_awaitable);
      }
    }, asio::detached);
    std::thread r([&] { io_recv.run(); });
    io_send.run();
    r.join();
    io_send.restart();
    io_recv.restart();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_NodeStreamTls(benchmark::State& state) { run_streams(state, true, false); }
void BM_NodeStreamTlsReadAhead(benchmark::State& state) { run_streams(state, true, true); }
void BM_NodeStreamPlain(benchmark::State& state) { run_streams(state, false, false); }

// Heap held per idle TLS client connection (handshake done, nothing in flight), for our
// stream and for asio::ssl::stream. The node side runs in a child process so that only
// the client side is counted.
template <class Conn, class Dial>
void idle_memory(benchmark::State& state, Dial dial) {
  // Per-connection heap is averaged over this many connections.
  constexpr int kConns = 500;
  Server srv = make_server();
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = acc.local_endpoint().port();
    // The child inherits the listening socket through fork; notify_fork keeps asio's reactor state
    // valid in both processes.
    io.notify_fork(asio::execution_context::fork_prepare);
    pid_t child = ::fork();
    io.notify_fork(child == 0 ? asio::execution_context::fork_child : asio::execution_context::fork_parent);
    // The child accepts and handshakes forever, holding every stream, until the parent kills it;
    // the parent closes its copy of the acceptor and only dials.
    if (child == 0) {
      std::vector<NodeStream> held;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
          auto r = co_await server_side(std::move(s), srv.ctx.get(), false);
          if (r) held.push_back(std::move(*r));
        }
      }, asio::detached);
      io.run();
      ::_exit(0);
    }
    acc.close();
    std::vector<Conn> conns;
    conns.reserve(kConns);
    ::malloc_trim(0);
    const std::size_t before = ::mallinfo2().uordblks;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kConns; ++i) conns.push_back(co_await dial(io, port, srv));
    }, asio::detached);
    // Returns once all 500 dials are done, since nothing else is pending in the parent's context.
    io.run();
    const std::size_t after = ::mallinfo2().uordblks;
    state.counters["heap_bytes_per_conn"] = static_cast<double>(after - before) / kConns;
    // Streams are destroyed, then the child is killed and reaped, so no process outlives the
    // iteration.
    conns.clear();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

void BM_IdleMemoryNodeStream(benchmark::State& state) {
  std::optional<crv::tlspin::Settings> settings;
  idle_memory<NodeStream>(state, [&](asio::io_context& io, std::uint16_t port, const Server& srv)
                                     -> asio::awaitable<NodeStream> {
    // Built once, on the first dial, from the server's pin.
    if (!settings) settings = *crv::tlspin::ClientConfig("bench", "node.bench", std::vector<std::string>{srv.pin});
    auto r = co_await crv::agent::dial_node(io.get_executor(), "127.0.0.1", port, settings, crv::Context{});
    co_return std::move(*r);
  });
}

void BM_IdleMemoryAsioSslStream(benchmark::State& state) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  // Releases idle buffers as the server side does, and skips verification.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  using Stream = std::unique_ptr<asio::ssl::stream<tcp::socket>>;
  idle_memory<Stream>(state, [&](asio::io_context& io, std::uint16_t port, const Server&) -> asio::awaitable<Stream> {
    auto s = std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx);
    co_await s->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           asio::use_awaitable);
    co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return s;
  });
}

// Memory benchmarks run one iteration since each forks a node process and opens 500 connections;
// the throughput ones use real time because the work runs on other threads.
BENCHMARK(BM_IdleMemoryNodeStream)->Iterations(1);
BENCHMARK(BM_IdleMemoryAsioSslStream)->Iterations(1);
BENCHMARK(BM_RawSslPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeStreamTls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeStreamTlsReadAhead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeStreamPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
