// Relay protocol codec: cost per operation of encoding and decoding control lines and
// of writing and reading UDP frames, with the heap allocations per operation counted by
// a replaced global operator new ("allocs/op").
//
// Streams are in memory (tests/support/mem_stream.hpp): completions are posted to the
// io_context as a socket's would be, but no system call is made, so the figures are
// the codec's own cost plus Asio's coroutine and dispatch overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../tests/support/mem_stream.hpp"
#include "protocol/frame.hpp"
#include "protocol/message.hpp"

// ---- Allocation counting ------------------------------------------------------------
// Only this program's allocations go through here; the count is per thread (the
// benchmarks run on one).
namespace {
thread_local std::size_t g_allocs = 0;
}
// The replacements pair malloc with free on purpose; g++ cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++g_allocs;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  ++g_allocs;
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace crv::protocol;
using crv::test::MemStream;

// Counts the allocations of the measured operations only: the benchmark library
// allocates a little on each run of the timed loop, which is not the codec's cost.
struct AllocCount {
  benchmark::State& state;
  std::size_t total = 0;
  std::size_t before = 0;
  void start() { before = g_allocs; }
  void stop() { total += g_allocs - before; }
  ~AllocCount() {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
  }
};

Message hello() {
  Message m;
  m.type = "hello";
  m.version = ProtocolVersion;
  m.token = "ak_3f6c1e0b9a7d45e2b8c4f0a1d2e3f4a5b6c7d8e9f0a1b2c3";
  m.agent_id = "ag_01HZX3K9Q2M7N4P8R6T5V0W1Y2";
  m.agent_version = "1.0.0";
  m.platform = "linux/amd64";
  return m;
}

const std::string kOpenLine =
    R"({"type":"open","tunnel_id":"tn_01HZX3K9Q2M7N4P8R6T5V0W1Y2","conn_id":"c_8f3a2b1c4d5e6f70","proto":"tcp","remote_addr":"203.0.113.7:51234"})";

void BM_Encode(benchmark::State& state) {
  const Message m = hello();
  AllocCount c{state};
  for (auto _ : state) {
    c.start();
    auto line = Encode(m);
    c.stop();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_Encode);

void BM_EncodeToReusedBuffer(benchmark::State& state) {
  const Message m = hello();
  std::string out;
  (void)EncodeTo(m, out);
  AllocCount c{state};
  for (auto _ : state) {
    c.start();
    auto st = EncodeTo(m, out);
    c.stop();
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeToReusedBuffer);

void BM_DecodeMessage(benchmark::State& state) {
  AllocCount c{state};
  for (auto _ : state) {
    c.start();
    auto m = DecodeMessage(kOpenLine);
    c.stop();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeMessage);

// The timed loop runs inside one coroutine, so each operation is a co_await on the
// codec as the engine would do it, without a co_spawn per operation.
asio::awaitable<void> read_messages(benchmark::State& state, MemStream& s) {
  LineReader r(LineReader::ControlCapacity);
  for (int i = 0; i < 100; ++i) (void)co_await ReadMessage(s, r);  // warm-up
  AllocCount c{state};
  for (auto _ : state) {
    if (r.empty() && s.read_pos == s.input.size()) s.rewind();
    c.start();
    auto m = co_await ReadMessage(s, r);
    c.stop();
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_ReadMessage(benchmark::State& state) {
  asio::io_context io;
  std::string input;
  for (int i = 0; i < 512; ++i) input += kOpenLine + "\n";
  MemStream s(io.get_executor(), input);
  s.read_chunk = static_cast<std::size_t>(state.range(0));
  asio::co_spawn(io, read_messages(state, s), asio::detached);
  io.run();
}
BENCHMARK(BM_ReadMessage)->Arg(1 << 20)->Arg(64)->ArgName("read_size");

asio::awaitable<void> write_frames(benchmark::State& state, MemStream& s, std::size_t size) {
  std::vector<std::uint8_t> payload(size, 0x5a);
  for (int i = 0; i < 100; ++i) {
    (void)co_await WriteFrame(s, KindData, 7, payload);  // warm-up
    s.written.clear();
  }
  AllocCount c{state};
  for (auto _ : state) {
    c.start();
    auto st = co_await WriteFrame(s, KindData, 7, payload);
    c.stop();
    if (!st) state.SkipWithError(st.error().message().c_str());
    s.written.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size + FrameHeaderSize)));
}

void BM_WriteFrame(benchmark::State& state) {
  asio::io_context io;
  MemStream s(io.get_executor());
  s.written.reserve(MaxDatagram + FrameHeaderSize);
  asio::co_spawn(io, write_frames(state, s, static_cast<std::size_t>(state.range(0))), asio::detached);
  io.run();
}
BENCHMARK(BM_WriteFrame)->Arg(0)->Arg(100)->Arg(1200)->Arg(8192)->ArgName("payload");

asio::awaitable<void> read_frames(benchmark::State& state, MemStream& s, std::size_t size) {
  LineReader r(LineReader::DataCapacity);
  std::vector<std::uint8_t> buf(MaxDatagram);
  const std::size_t frames = s.input.size() / (size + FrameHeaderSize);
  for (std::size_t i = 0; i < frames; ++i) (void)co_await ReadFrame(s, r, buf);  // warm-up
  AllocCount c{state};
  for (auto _ : state) {
    if (r.empty() && s.read_pos == s.input.size()) s.rewind();
    c.start();
    auto f = co_await ReadFrame(s, r, buf);
    c.stop();
    if (!f) state.SkipWithError(f.error().message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size + FrameHeaderSize)));
}

void BM_ReadFrame(benchmark::State& state) {
  asio::io_context io;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string input;
  const auto h = EncodeFrameHeader(KindData, 7, static_cast<std::uint16_t>(size));
  while (input.size() < (1u << 20)) {
    input.append(h.begin(), h.end());
    input.append(size, 'p');
  }
  MemStream s(io.get_executor(), input);
  s.read_chunk = 16384;  // what one socket read typically brings
  asio::co_spawn(io, read_frames(state, s, size), asio::detached);
  io.run();
}
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(100)->Arg(1200)->Arg(8192)->ArgName("payload");

}  // namespace

BENCHMARK_MAIN();
