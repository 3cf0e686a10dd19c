// The control-plane client: the agent's only way to talk to the control plane, an
// HTTPS JSON API under a base address. Five calls (start a claim, wait for its
// approval, fetch the configuration, rotate the key, create a tunnel) all go through
// one request operation, Do.
//
// Every call is a coroutine that never blocks its event loop: the HTTP exchange runs
// on the HTTP client's own worker thread (see HttpClient below) and its result is
// posted back to the awaiting coroutine's executor. Cancelling the call's Context ends
// it at once with the context's error; so does Asio's per-operation cancellation.
//
// Thread safety: a Client is immutable after it is made; its calls may run on any
// number of executors and threads at once. A call's coroutine refers to its Client, so
// the Client must outlive every call it started. Copies share the default HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent/config.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace crv::agent {

// ---------------------------------------------------------------------------------
// HTTP transport. libcurl on POSIX; another implementation may take its place.

struct HttpRequest {
  std::string method;  // "GET" or "POST" (others are sent as given)
  std::string url;     // absolute http:// or https:// address
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                            // none: no body
  std::size_t max_body = 4 << 20;  // answer bytes kept; more is never read or held
};

struct HttpResponse {
  int status = 0;          // the final answer's status (after redirects)
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the answer had more than max_body bytes; the rest was dropped
  Error read_error;        // set when reading the body failed after the status arrived
};

// One HTTP client. Redirects are followed as a browser does (at most 10; 301, 302 and
// 303 turn a POST into a GET without body, 307 and 308 repeat it), and the
// Authorization header is never sent to another host, port or scheme after a
// redirect. Proxies come from the usual environment variables. TLS peers are always
// verified against the system's trust store.
//
// Thread safety: send may be called from any thread and coroutine at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request. Fails when no answer arrived (connection, TLS, the client's
  // overall time limit, the end of ctx: then the error is ctx's own error).
  virtual asio::awaitable<Result<HttpResponse>> send(Context ctx, HttpRequest req) = 0;
};

struct CurlOptions {
  // Overall limit of one request, redirects and the reading of the answer included.
  Duration timeout = std::chrono::seconds(20);
};

// An HTTP client on libcurl. It owns one worker thread that runs every transfer of
// this client on one curl multi handle (so connections and the CA store are reused);
// the thread starts here and is joined when the last reference goes away.
std::shared_ptr<HttpClient> NewCurlHttpClient(CurlOptions opts = {});

// ---------------------------------------------------------------------------------
// Records of the API.

inline constexpr std::size_t kMaxAnswerBytes = 4 << 20;              // 4 MiB
inline constexpr Duration kRequestTimeout = std::chrono::seconds(20);  // default client's limit

// The error kind for an answer of status 400 or above. Its text: "<Message> (<Code>,
// HTTP <Status>)" when Code is non-empty, else "control plane answered HTTP <Status>".
// Test with err.as<APIError>().
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;

  std::string Text() const;
  // An Error carrying this kind, with Text() as its message.
  Error ToError() const;
  bool operator==(const APIError&) const = default;
};

// The answer to a claim start.
struct Claim {
  std::string Code;        // "code": shown to the user
  std::string Secret;      // "secret": presented when polling; never shown
  std::string ClaimURL;    // "claim_url": where the user approves
  std::int64_t ExpiresIn = 0;  // "expires_in", whole seconds
  std::int64_t Interval = 0;   // "interval", whole seconds between polls
  bool operator==(const Claim&) const = default;
};

// What an approved claim gives.
struct ClaimedAgent {
  std::string AgentID;
  std::string AgentKey;
};

// The request body that creates a tunnel.
struct NewTunnel {
  std::string Name;            // "name", omitted when empty
  std::string Proto;           // "proto"
  std::string LocalHost;       // "local_host", omitted when empty
  std::int64_t LocalPort = 0;  // "local_port", always written
  std::string Region;          // "region", omitted when empty
};

// Returned by WaitClaim when the claim expired (one shared value: test with is()).
extern const Error ErrClaimExpired;

// The outcome of Do: the answer's status (0 when none arrived) and the error, empty
// on success.
struct Reply {
  int status = 0;
  Error err;
  explicit operator bool() const { return !err; }
};

// Decodes a successful, non-empty answer body into the caller's record.
using AnswerDecoder = std::function<Status(std::string_view body)>;

namespace detail {
// The default HTTP client of a family of Client copies, made on first use.
class SharedHttp {
 public:
  std::shared_ptr<HttpClient> get();

 private:
  std::mutex mu_;
  std::shared_ptr<HttpClient> http_;
};
}  // namespace detail

struct Client {
  std::string Base;      // scheme, host, optional port and path prefix; no trailing "/"
  std::string AgentID;   // may be empty
  std::string AgentKey;  // empty: requests carry no credentials
  std::string Version;   // sent in the User-Agent and the claim request
  // The HTTP client to use. Absent: the default one with the 20-second limit, shared
  // by the copies of this Client and made at the first call.
  std::shared_ptr<HttpClient> HTTP;
  // How long one second of a claim's polling interval lasts; tests shorten it.
  Duration PollSecond = std::chrono::seconds(1);
  // Storage of the default HTTP client (not a setting).
  std::shared_ptr<detail::SharedHttp> shared_http = std::make_shared<detail::SharedHttp>();

  // One request and its answer. body: compact JSON or none. decode: called with a
  // successful answer's body when it is non-empty; none: the body is ignored.
  asio::awaitable<Reply> Do(Context ctx, std::string method, std::string path, std::optional<std::string> body,
                            AnswerDecoder decode) const;

  // POST /agent/v1/claims.
  asio::awaitable<Result<Claim>> StartClaim(Context ctx, std::string name) const;
  // Polls POST /agent/v1/claims/exchange until approval, refusal, expiry or ctx's end.
  asio::awaitable<Result<ClaimedAgent>> WaitClaim(Context ctx, Claim claim) const;
  // GET /agent/v1/config.
  asio::awaitable<Result<RemoteConfig>> Config(Context ctx) const;
  // POST /agent/v1/rotate; the new key.
  asio::awaitable<Result<std::string>> Rotate(Context ctx) const;
  // POST /agent/v1/tunnels.
  asio::awaitable<Result<RemoteTunnel>> AddTunnel(Context ctx, std::string name, std::string proto,
                                                  std::string local_host, std::int64_t local_port,
                                                  std::string region) const;

  // "corvane-relay-agent/<Version> (<os>/<arch>)".
  std::string UserAgent() const;
};

// Bodies and answers, exposed for tests and fuzzing.
std::string encode_claim_start(std::string_view name, std::string_view platform, std::string_view version);
std::string encode_exchange(std::string_view secret);
std::string encode_new_tunnel(const NewTunnel& t);
Result<Claim> decode_claim(std::string_view body);
// The error body {"error":{"code":..,"message":..}} of an answer of status 400 or
// above; fails when the body is not such a document.
Result<APIError> decode_error_body(int status, std::string_view body);

// Runs one call to its end on io and returns its result: the blocking form for the
// commands. io must not be running on another thread. Other work on io (a context's
// deadline timer, say) is left pending when the call ends.
template <class T>
T RunSync(asio::io_context& io, asio::awaitable<T> call) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T value) {
    finished = true;
    if (e) {
      failure = e;
    } else {
      out.emplace(std::move(value));
    }
  });
  if (io.stopped()) io.restart();
  while (!finished && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace crv::agent
