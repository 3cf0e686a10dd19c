/*
 * Builds the agent's control-plane requests and turns the answers into records. Each API call goes
 * through Client::Do. Do checks the address, adds identity and credential headers and sends the
 * request through the chosen HTTP client. It then hands a successful body to a decoder lambda that
 * fills a record the caller captured by reference, and the caller checks the Reply and the fields
 * it requires. Answers of status 400 or above become APIError values read from the error body.
 * WaitClaim repeats the exchange request on a timer until approval, expiry, a final refusal or the
 * end of the context.
 */
#include "agent/client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/json.hpp"
#include "crv/build_info.hpp"

namespace crv::agent {

using json::Value;

const Error ErrClaimExpired = Error::New("the claim code expired before it was approved; run claim again");

std::string APIError::Text() const {
  // With a code, the message leads: Message "bad key", Code "unauthorized" and Status 401 give
  // "bad key (unauthorized, HTTP 401)". Without a code, the generic form is used and any Message
  // is dropped.
  if (!Code.empty()) return fmt::format("{} ({}, HTTP {})", Message, Code, Status);
  return fmt::format("control plane answered HTTP {}", Status);
}

Error APIError::ToError() const { return Error::WithKind(*this, Text()); }

std::shared_ptr<HttpClient> detail::SharedHttp::get() {
  // The lock makes concurrent first calls from copies of a Client agree on one client, instead of
  // each starting its own worker thread.
  std::lock_guard lock(mu_);
  if (!http_) http_ = NewCurlHttpClient(CurlOptions{.timeout = kRequestTimeout});
  return http_;
}

// ---------------------------------------------------------------------------------
// Bodies and answers.

std::string encode_claim_start(std::string_view name, std::string_view platform, std::string_view version) {
  json::Writer w;
  // All three members are always written, even when empty, in this order.
  w.begin_object().key("name").string(name).key("platform").string(platform).key("version").string(version);
  w.end_object();
  return std::move(w).str();
}

std::string encode_exchange(std::string_view secret) {
  json::Writer w;
  w.begin_object().key("secret").string(secret).end_object();
  return std::move(w).str();
}

std::string encode_new_tunnel(const NewTunnel& t) {
  json::Writer w;
  w.begin_object();
  // Only Proto and LocalPort are unconditional; a LocalPort of 0 is still written as 0.
  if (!t.Name.empty()) w.key("name").string(t.Name);
  w.key("proto").string(t.Proto);
  if (!t.LocalHost.empty()) w.key("local_host").string(t.LocalHost);
  w.key("local_port").integer(t.LocalPort);
  if (!t.Region.empty()) w.key("region").string(t.Region);
  w.end_object();
  return std::move(w).str();
}

namespace {

// Decodes an object member by member: fn(name, value) for each, in document order, so
// the last of repeated members wins. null counts as an empty object.
template <class Fn>
Status each_member(std::string_view body, std::string_view what, Fn&& fn) {
  auto doc = json::parse(body);
  // A parse error is returned unchanged, so the message names the JSON fault rather than the
  // record.
  if (!doc) return fail(doc.error());
  // A body of literal null leaves the caller's record untouched, which gives a default record and
  // no error.
  if (doc->is_null()) return {};
  if (doc->kind != Value::Kind::Object) {
    return fail(fmt::format("cannot decode {} into {}", json::kind_name(*doc), what));
  }
  for (const json::Member& m : doc->members) {
    // The first failing member stops decoding; members already applied stay in the output, so
    // callers that need all-or-nothing decode into a scratch record.
    if (auto st = fn(m.key, m.value); !st) return st;
  }
  return {};
}

struct ExchangeAnswer {
  std::string Status;  // decoded, never consulted
  std::string AgentID;
  std::string AgentKey;
};

// Members other than these three are ignored; a wrong type for any of them fails the whole answer.
Status decode_exchange(std::string_view body, ExchangeAnswer& out) {
  return each_member(body, "exchange answer", [&](std::string_view k, const Value& v) -> Status {
    if (json::key_matches(k, "status")) return json::read_string(v, "status", out.Status);
    if (json::key_matches(k, "agent_id")) return json::read_string(v, "agent_id", out.AgentID);
    if (json::key_matches(k, "agent_key")) return json::read_string(v, "agent_key", out.AgentKey);
    return {};
  });
}

Status decode_rotate(std::string_view body, std::string& key) {
  return each_member(body, "rotate answer", [&](std::string_view k, const Value& v) -> Status {
    // Writes straight into key, so Rotate passes a scratch string and keeps it only on success.
    if (json::key_matches(k, "agent_key")) return json::read_string(v, "agent_key", key);
    return {};
  });
}

// The text of a URL in double quotes, for messages.
std::string quoted(std::string_view s) {
  std::string out;
  // JSON quoting keeps the address as one quoted token in error texts.
  json::append_quoted(out, s);
  return out;
}

// An address the HTTP client can send to: absolute, with an http or https scheme and
// a host. Anything else fails before a byte is sent.
Status check_url(const std::string& url) {
  auto scheme_end = url.find("://");
  // Without "://" the scheme is empty and fails below, so scheme_end + 3 is only reached when
  // "://" was found.
  std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("parse {}: unsupported protocol scheme {}", quoted(url), quoted(scheme)));
  }
  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return fail(fmt::format("parse {}: no host in address", quoted(url)));
  // Any byte at or below 0x20 (blanks included) or 0x7f anywhere in the address fails; bytes above
  // 0x7f pass.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return fail(fmt::format("parse {}: invalid control character or blank in address", quoted(url)));
    }
  }
  return {};
}

}  // namespace

Result<Claim> decode_claim(std::string_view body) {
  // Missing members keep their defaults (empty texts, zero numbers); StartClaim checks Code and
  // Secret itself.
  Claim c;
  auto st = each_member(body, "claim", [&](std::string_view k, const Value& v) -> Status {
    if (json::key_matches(k, "code")) return json::read_string(v, "code", c.Code);
    if (json::key_matches(k, "secret")) return json::read_string(v, "secret", c.Secret);
    if (json::key_matches(k, "claim_url")) return json::read_string(v, "claim_url", c.ClaimURL);
    if (json::key_matches(k, "expires_in")) return json::read_int(v, "expires_in", c.ExpiresIn);
    if (json::key_matches(k, "interval")) return json::read_int(v, "interval", c.Interval);
    return {};
  });
  if (!st) return fail(st.error());
  return c;
}

Result<APIError> decode_error_body(int status, std::string_view body) {
  APIError e{.Status = status};
  auto st = each_member(body, "error body", [&](std::string_view k, const Value& v) -> Status {
    // Only the "error" member matters. If it is null, or the whole body is null, the result has
    // just the status, so Text() gives the generic form.
    if (!json::key_matches(k, "error")) return {};
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::Object) return fail(fmt::format("cannot decode {} into error", json::kind_name(v)));
    // Inner members other than code and message are ignored; a repeated one keeps its last value.
    for (const json::Member& m : v.members) {
      if (json::key_matches(m.key, "code")) {
        if (auto s = json::read_string(m.value, "error.code", e.Code); !s) return s;
      } else if (json::key_matches(m.key, "message")) {
        if (auto s = json::read_string(m.value, "error.message", e.Message); !s) return s;
      }
    }
    return {};
  });
  if (!st) return fail(st.error());
  return e;
}

// ---------------------------------------------------------------------------------
// Client.

std::string Client::UserAgent() const {
  return fmt::format("corvane-relay-agent/{} ({}/{})", Version, build::os, build::arch);
}

asio::awaitable<Reply> Client::Do(Context ctx, std::string method, std::string path, std::optional<std::string> body,
                                  AnswerDecoder decode) const {
  HttpRequest req;
  req.method = std::move(method);
  // Base and path are joined as given, so path must begin with "/" and Base must not end with one.
  req.url = Base + path;
  // A bad address fails with status 0 before any header is built or the network is used.
  if (auto st = check_url(req.url); !st) co_return Reply{0, st.error()};
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Accept", "application/json");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  // Credentials go only with a key; the agent ID is sent alongside it even when empty.
  if (!AgentKey.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + AgentKey);
    req.headers.emplace_back("X-Agent-Id", AgentID);
  }
  req.body = std::move(body);
  req.max_body = kMaxAnswerBytes;

  // An explicit HTTP wins, then the family's shared default. Only a Client whose shared_http was
  // set to null builds a private client on each call.
  std::shared_ptr<HttpClient> http = HTTP;
  if (!http) http = shared_http ? shared_http->get() : NewCurlHttpClient(CurlOptions{.timeout = kRequestTimeout});

  Result<HttpResponse> sent = co_await http->send(ctx, std::move(req));
  // No answer at all (connection, TLS, time limit or context end) gives status 0, with the base
  // address prefixed to the error.
  if (!sent) co_return Reply{0, errorf("reach {}: {}", Base, sent.error())};
  HttpResponse& answer = *sent;
  // A failed body read keeps the status that did arrive, so WaitClaim can still classify it.
  if (answer.read_error) co_return Reply{answer.status, answer.read_error};

  if (answer.status < 400) {
    if (decode && answer.truncated) {
      // More than 4 MiB: the rest was never read, so the document cannot be whole.
      co_return Reply{answer.status,
                      errorf("decode {}: {}", path, Error::New(fmt::format("answer larger than {} bytes", kMaxAnswerBytes)))};
    }
    // An empty body skips the decoder, and the caller's record keeps its defaults.
    if (decode && !answer.body.empty()) {
      if (auto st = decode(answer.body); !st) co_return Reply{answer.status, errorf("decode {}: {}", path, st.error())};
    }
    co_return Reply{answer.status, Error{}};
  }

  // An error body that is cut off or cannot be decoded still yields an APIError with just the
  // status. So every status of 400 or above ends as an error.
  APIError api{.Status = answer.status};
  if (!answer.truncated) {
    if (auto parsed = decode_error_body(answer.status, answer.body)) api = std::move(*parsed);
  }
  co_return Reply{answer.status, api.ToError()};
}

asio::awaitable<Result<Claim>> Client::StartClaim(Context ctx, std::string name) const {
  Claim claim;
  // The same os/arch pair as in the User-Agent.
  std::string platform = fmt::format("{}/{}", build::os, build::arch);
  Reply r = co_await Do(ctx, "POST", "/agent/v1/claims", encode_claim_start(name, platform, Version),
                        [&claim](std::string_view b) -> Status {
                          auto c = decode_claim(b);
                          if (!c) return fail(c.error());
                          claim = std::move(*c);
                          return {};
                        });
  if (!r) co_return fail(r.err);
  // A successful answer with an empty body also ends here, since the decoder never ran.
  if (claim.Code.empty() || claim.Secret.empty()) co_return fail("control plane returned an incomplete claim");
  co_return claim;
}

asio::awaitable<Result<ClaimedAgent>> Client::WaitClaim(Context ctx, Claim claim) const {
  using namespace asio::experimental::awaitable_operators;
  // The wait is at least two interval units: an Interval of 0 or 1 becomes 2, 5 stays 5. With
  // PollSecond at one second, 5 waits five seconds between polls.
  const Duration wait = PollSecond * (claim.Interval < 2 ? 2 : claim.Interval);
  // Encoded once and resent unchanged on every poll.
  const std::string body = encode_exchange(claim.Secret);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ExchangeAnswer answer;
    // answer is recreated on each pass, and the decoder copies into it only on full success. So a
    // half-decoded answer never leaves a key from a partial read.
    Reply r = co_await Do(ctx, "POST", "/agent/v1/claims/exchange", body, [&answer](std::string_view b) -> Status {
      ExchangeAnswer fresh;
      auto st = decode_exchange(b, fresh);
      if (st) answer = std::move(fresh);
      return st;
    });
    // 410 ends the wait with the shared expiry value, whatever the body says.
    if (r.status == 410) co_return fail(ErrClaimExpired);
    // Other 4xx statuses except 429 are final refusals. 429, 5xx, status 0 and decode failures on
    // a 2xx all fall through to another poll.
    if (!r && r.status >= 400 && r.status <= 499 && r.status != 429) co_return fail(r.err);
    // Only a 200 with a non-empty key counts as approval; a 200 without a key waits again.
    if (r && r.status == 200 && !answer.AgentKey.empty()) {
      co_return ClaimedAgent{.AgentID = answer.AgentID, .AgentKey = answer.AgentKey};
    }
    // Not yet approved, or the control plane is busy or out of reach: ask again later.
    timer.expires_after(wait);
    // Whichever finishes first ends the wait and the || operator cancels the other. The check
    // after it turns a context end into its error instead of one more poll.
    co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || ctx.wait());
    if (ctx.done()) co_return fail(ctx.err());
  }
}

asio::awaitable<Result<RemoteConfig>> Client::Config(Context ctx) const {
  RemoteConfig cfg;
  // GET without a body; an empty answer body gives a default RemoteConfig.
  Reply r = co_await Do(ctx, "GET", "/agent/v1/config", std::nullopt, [&cfg](std::string_view b) -> Status {
    auto c = decode_config(b);
    if (!c) return fail(c.error());
    cfg = std::move(*c);
    return {};
  });
  if (!r) co_return fail(r.err);
  co_return cfg;
}

asio::awaitable<Result<std::string>> Client::Rotate(Context ctx) const {
  std::string key;
  // The literal "{}" body makes Do send a JSON Content-Type.
  Reply r = co_await Do(ctx, "POST", "/agent/v1/rotate", std::string("{}"), [&key](std::string_view b) -> Status {
    std::string k;
    auto st = decode_rotate(b, k);
    if (st) key = std::move(k);
    return st;
  });
  if (!r) co_return fail(r.err);
  // Also reached when the answer body was empty or had no agent_key member.
  if (key.empty()) co_return fail("control plane returned no key");
  co_return key;
}

asio::awaitable<Result<RemoteTunnel>> Client::AddTunnel(Context ctx, std::string name, std::string proto,
                                                        std::string local_host, std::int64_t local_port,
                                                        std::string region) const {
  // The arguments go through NewTunnel so that encode_new_tunnel can leave out an empty name,
  // local host or region.
  NewTunnel req{.Name = std::move(name),
                .Proto = std::move(proto),
                .LocalHost = std::move(local_host),
                .LocalPort = local_port,
                .Region = std::move(region)};
  RemoteTunnel tunnel;
  Reply r = co_await Do(ctx, "POST", "/agent/v1/tunnels", encode_new_tunnel(req), [&tunnel](std::string_view b) -> Status {
    auto t = decode_tunnel(b);
    if (!t) return fail(t.error());
    tunnel = std::move(*t);
    return {};
  });
  // An empty success body returns a default RemoteTunnel without error.
  if (!r) co_return fail(r.err);
  co_return tunnel;
}

}  // namespace crv::agent
