/*
 * Runs a loopback HTTP/1.1 server that imitates the agent's control plane for tests. accept_loop
 * starts one serve coroutine per connection. serve_one reads the request head and body into a
 * RecordedRequest, then answer() logs it under the mutex and picks a reply: a queued one-shot
 * answer, else the persistent script, else default_answer's simulated claims, keys, config and
 * tunnels. The reply is written after any delay, and the connection is then closed. Sockets,
 * timers and the acceptor are touched only on the executor, while scripts, log and simulated state
 * are shared with test threads under mu.
 */
#include "support/control_plane.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <future>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

namespace crv::test {

using asio::ip::tcp;

namespace {

// Compares lengths first, then each byte lowered through unsigned char, because std::tolower on a
// negative char is undefined. So "content-length" matches "Content-Length".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An unlisted code gets the generic phrase so the status line stays well formed, e.g. 418 is sent
// as "HTTP/1.1 418 Status".
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A body is never sent with these statuses.
bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

}  // namespace

// Linear scan in received order, so with duplicate headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Only Content-Type is set here; serve_one adds Content-Length when writing.
Answer Answer::Json(int status, std::string body) {
  return Answer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Building through nlohmann::json escapes quotes and control characters in code and message.
Answer Answer::Error(int status, std::string_view code, std::string_view message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}}}};
  return Json(status, j.dump());
}

// Carries no body; serve_one still sends "Content-Length: 0" for every redirect status except 304.
Answer Answer::Redirect(int status, std::string location) {
  return Answer{.status = status, .headers = {{"Location", std::move(location)}}};
}

// serve holds a shared_ptr to State, so the connection's frame can keep running after ControlPlane
// releases state_.
struct ControlPlane::State : std::enable_shared_from_this<ControlPlane::State> {
  // Created by POST /agent/v1/claims. polls counts exchange attempts, and approved flips once, at
  // which point agent_id and agent_key are filled in.
  struct Claim {
    std::string code, secret, name;
    int polls = 0;
    bool approved = false;
    std::string agent_id, agent_key;
  };
  struct Agent {
    std::string key, name;
  };

  Options opts;
  asio::any_io_executor ex;
  std::unique_ptr<tcp::acceptor> acceptor;  // touched on ex only
  std::set<std::shared_ptr<tcp::socket>> sockets;  // touched on ex only
  std::set<std::shared_ptr<asio::steady_timer>> timers;  // touched on ex only
  // Set once in start() from the port the OS picked for the bound acceptor.
  std::uint16_t port = 0;

  mutable std::mutex mu;  // guards everything below
  bool stopped = false;
  // Keyed by method and path without query; each deque is consumed front first, one answer per
  // request.
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> one_shot;
  std::map<std::pair<std::string, std::string>, Answer> persistent;
  std::vector<RecordedRequest> log;
  std::vector<Claim> claims;
  std::map<std::string, Agent> agents;
  agent::RemoteConfig cfg;
  // One counter for claims, approvals, rotations and tunnels, so their numbers interleave: a claim
  // then its approval yields CODE-1 then agt_2.
  int serial = 0;

  std::string base() const {
    return opts.host.find(':') != std::string::npos ? fmt::format("http://[{}]:{}", opts.host, port)
                                                    : fmt::format("http://{}:{}", opts.host, port);
  }

  // Each socket is kept in sockets so close_all can close it. Any accept error, including the one
  // caused by close_all closing the acceptor, ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ex);
      auto [ec] = co_await acceptor->async_accept(*sock, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sockets.insert(sock);
      asio::co_spawn(ex, serve(shared_from_this(), sock), asio::detached);
    }
  }

  // Read or write failures surface as exceptions from serve_one; either way the socket is shut
  // down, closed and removed from sockets.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> sock) {
    try {
      co_await self->serve_one(*sock);
    } catch (const std::exception&) {
      // A peer that went away; nothing to report.
    }
    asio::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    self->sockets.erase(sock);
  }

  // One request per connection; the answer says "Connection: close".
  asio::awaitable<void> serve_one(tcp::socket& sock) {
    std::string buf;
    // head_end counts up to and including the blank line's CRLF. read_until may read further, so
    // buf can already hold the start of the body.
    std::size_t head_end = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    std::string_view head(buf.data(), head_end);
    RecordedRequest req;
    req.at = std::chrono::steady_clock::now();
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The request line splits at its first two spaces: "GET /a?b HTTP/1.1" gives method "GET" and
    // target "/a?b".
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Stops at head_end - 2 so the final CRLF of the blank line is not parsed as an empty header.
    std::size_t pos = line_end + 2;
    std::size_t content_length = 0;
    while (pos < head_end - 2) {
      auto e = head.find("\r\n", pos);
      std::string_view h = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = h.find(':');
      // Lines without a colon are skipped and are not recorded.
      if (colon == std::string_view::npos) continue;
      std::string name(h.substr(0, colon));
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // If the value is not a number, from_chars leaves content_length as it was: 0, or an earlier
      // Content-Length's value.
      if (iequals(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), content_length);
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    // What remains after the head is body bytes already received.
    buf.erase(0, head_end);
    // Only the missing tail is read: with Content-Length 100 and 30 bytes buffered, buf grows to
    // 100 and 70 bytes are read at offset 30.
    if (buf.size() < content_length) {
      std::size_t have = buf.size();
      buf.resize(content_length);
      co_await asio::async_read(sock, asio::buffer(buf.data() + have, content_length - have), asio::use_awaitable);
    }
    // Any bytes beyond Content-Length are dropped.
    req.body = buf.substr(0, content_length);

    // The answer is chosen and the request logged before the delay, so a test sees the request
    // while its reply is still pending.
    Answer a = answer(req);
    if (a.delay.count() > 0) {
      // Registered so close_all can cancel it; a cancelled wait returns without writing anything.
      auto timer = std::make_shared<asio::steady_timer>(ex, a.delay);
      timers.insert(timer);
      auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      timers.erase(timer);
      if (ec) co_return;  // stopping
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason(a.status));
    bool has_type = false;
    for (const auto& [k, v] : a.headers) {
      out += fmt::format("{}: {}\r\n", k, v);
      has_type = has_type || iequals(k, "Content-Type");
    }
    // 1xx, 204 and 304 get neither Content-Type, Content-Length nor body bytes.
    if (!bodyless(a.status)) {
      // The JSON type is added only for a non-empty body without a caller-given Content-Type.
      if (!has_type && !a.body.empty()) out += "Content-Type: application/json\r\n";
      // Always the full body size even when cut_after truncates, so a 100-byte body with cut_after
      // 10 announces 100, sends 10 and closes.
      out += fmt::format("Content-Length: {}\r\n", a.body.size());
    }
    out += "Connection: close\r\n\r\n";
    if (!bodyless(a.status)) {
      std::size_t n = a.cut_after ? std::min(*a.cut_after, a.body.size()) : a.body.size();
      out.append(a.body, 0, n);
    }
    co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
  }

  // Every request is logged first, scripted ones included. A one-shot deque that has been emptied
  // stays in the map but falls through to the persistent answer.
  Answer answer(const RecordedRequest& req) {
    std::lock_guard lock(mu);
    log.push_back(req);
    std::string path = req.target.substr(0, req.target.find('?'));
    auto key = std::make_pair(req.method, path);
    if (auto it = one_shot.find(key); it != one_shot.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    // Returned by copy, so the persistent answer serves every later request.
    if (auto it = persistent.find(key); it != persistent.end()) return it->second;
    return default_answer(req, path);
  }

  // The real service's behaviour. Called with mu held.
  Answer default_answer(const RecordedRequest& req, const std::string& path) {
    // Parsing with exceptions off turns invalid JSON into a discarded value, which is not an
    // object. text() then yields "" for every key.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    auto text = [&](const char* k) -> std::string {
      if (body.is_object() && body.contains(k) && body[k].is_string()) return body[k].get<std::string>();
      return "";
    };
    if (req.method == "POST" && path == "/agent/v1/claims") {
      if (!body.is_object()) return Answer::Error(400, "bad_request", "malformed claim request");
      ++serial;
      // With serial at 0, the first claim is CODE-1 / secret-1.
      Claim c{.code = fmt::format("CODE-{}", serial), .secret = fmt::format("secret-{}", serial), .name = text("name")};
      claims.push_back(c);
      nlohmann::ordered_json j = {{"code", c.code},
                                  {"secret", c.secret},
                                  {"claim_url", base() + "/claim/" + c.code},
                                  {"expires_in", opts.claim_expires_in},
                                  {"interval", opts.claim_interval}};
      return Answer::Json(201, j.dump());
    }
    if (req.method == "POST" && path == "/agent/v1/claims/exchange") {
      std::string secret = text("secret");
      // An empty secret never matches, even if a claim's secret were empty.
      auto it = std::find_if(claims.begin(), claims.end(), [&](const Claim& c) { return !secret.empty() && c.secret == secret; });
      if (it == claims.end()) return Answer::Error(404, "claim_not_found", "no such claim");
      // The poll is counted before both checks, so the first exchange is poll 1.
      ++it->polls;
      // Expiry is checked before approval: with both thresholds at 3, the third poll gets 410, and
      // so does every later one.
      if (!it->approved && opts.expire_after_polls > 0 && it->polls >= opts.expire_after_polls) {
        return Answer::Error(410, "claim_expired", "the claim expired");
      }
      // With approve_after_polls 1, the first exchange approves. Once approved, each later
      // exchange returns 200 with the same id and key.
      if (!it->approved && it->polls >= opts.approve_after_polls) {
        ++serial;
        it->approved = true;
        // Runs under mu, before the agent is stored.
        if (opts.on_claim_approved) opts.on_claim_approved(fmt::format("agt_{}", serial), it->name);
        it->agent_id = fmt::format("agt_{}", serial);
        // The key embeds the serial and the claim secret: serial 2 and "secret-1" give
        // "key_2_secret-1".
        it->agent_key = fmt::format("key_{}_{}", serial, it->secret);
        agents[it->agent_id] = Agent{.key = it->agent_key, .name = it->name};
      }
      if (!it->approved) return Answer::Json(202, R"({"status":"pending"})");
      nlohmann::ordered_json j = {{"status", "approved"}, {"agent_id", it->agent_id}, {"agent_key", it->agent_key}};
      return Answer::Json(200, j.dump());
    }
    // Unknown paths get 404 before any key check. A known path with another method passes the key
    // check and then reaches the 405 at the end.
    bool known = path == "/agent/v1/config" || path == "/agent/v1/rotate" || path == "/agent/v1/tunnels";
    if (!known) return Answer::Error(404, "not_found", "no such endpoint");

    // The rest needs a valid agent key.
    std::string auth = req.header("Authorization").value_or("");
    std::string id = req.header("X-Agent-Id").value_or("");
    auto agent = agents.find(id);
    // Needs the exact "Bearer " prefix, an X-Agent-Id naming a known agent, and the rest of the
    // header equal to that agent's current key; substr(7) skips the prefix.
    if (auth.rfind("Bearer ", 0) != 0 || agent == agents.end() || agent->second.key != auth.substr(7)) {
      return Answer::Error(401, "unauthorized", "unknown or revoked agent key");
    }
    if (req.method == "GET" && path == "/agent/v1/config") {
      // A copy with this agent's identity filled in; the stored cfg is not changed.
      agent::RemoteConfig doc = cfg;
      doc.Agent = {.ID = id, .Name = agent->second.name};
      return Answer::Json(200, agent::encode_config(doc));
    }
    if (req.method == "POST" && path == "/agent/v1/rotate") {
      ++serial;
      // The old key is rejected from the next request on, and key_of returns the new one.
      agent->second.key = fmt::format("key_{}_rotated", serial);
      nlohmann::ordered_json j = {{"agent_key", agent->second.key}};
      return Answer::Json(200, j.dump());
    }
    if (req.method == "POST" && path == "/agent/v1/tunnels") {
      if (!body.is_object()) return Answer::Error(400, "bad_request", "malformed tunnel request");
      std::string proto = text("proto");
      if (proto != "java" && proto != "bedrock" && proto != "tcp" && proto != "udp") {
        return Answer::Error(400, "invalid_proto", "proto must be java, bedrock, tcp or udp");
      }
      // local_port must be a JSON integer; a string or float becomes 0 and is rejected.
      std::int64_t port = body.contains("local_port") && body["local_port"].is_number_integer()
                              ? body["local_port"].get<std::int64_t>()
                              : 0;
      if (port < 1 || port > 65535) return Answer::Error(400, "invalid_port", "local_port must be 1 to 65535");
      ++serial;
      std::string region = text("region");
      // Both missing and "auto" fall back to the configured default region.
      if (region.empty() || region == "auto") region = opts.default_region;
      // PublicPort follows the shared serial: serial 5 gives 40005.
      agent::RemoteTunnel t{.ID = fmt::format("tun_{}", serial),
                            .Name = text("name"),
                            .Proto = proto,
                            .LocalHost = text("local_host").empty() ? "127.0.0.1" : text("local_host"),
                            .LocalPort = port,
                            .Region = region,
                            .HomeNode = opts.home_node,
                            .PublicPort = 40000 + serial,
                            .Status = "active"};
      // An unnamed tunnel is labelled by its ID, e.g. "tun_5.play.test:40005".
      std::string label = t.Name.empty() ? t.ID : t.Name;
      t.Addresses.push_back({.Kind = "domain",
                             .Address = fmt::format("{}.play.test:{}", label, t.PublicPort),
                             .Transport = proto == "udp" || proto == "bedrock" ? "udp" : "tcp"});
      // The hook may edit t, and what is stored and answered is the edited tunnel, so later GET
      // config includes its changes.
      if (opts.on_tunnel_created) opts.on_tunnel_created(t);
      cfg.Tunnels.push_back(t);
      return Answer::Json(201, agent::encode_tunnel(t));
    }
    return Answer::Error(405, "method_not_allowed", "method not allowed");
  }

  // Must run on ex. Closing the acceptor ends accept_loop, closing sockets fails pending reads and
  // writes, and cancelling timers ends pending delays.
  void close_all() {
    asio::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    for (const auto& s : sockets) s->close(ignored);
    for (const auto& t : timers) t->cancel();
  }
};

// start() queues the accept loop before the thread runs the io_context, and that pending accept
// keeps run() from returning.
ControlPlane::ControlPlane(Options opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  own_io_ = std::make_unique<asio::io_context>();
  start(own_io_->get_executor());
  thread_ = std::thread([io = own_io_.get()] { io->run(); });
}

// Nothing is served until the caller runs io.
ControlPlane::ControlPlane(asio::io_context& io, Options opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  start(io.get_executor());
}

// Binds port 0 on opts.host and reads the port the OS chose; make_address throws on a host that is
// not an IP literal.
void ControlPlane::start(asio::any_io_executor ex) {
  state_->ex = ex;
  tcp::endpoint ep(asio::ip::make_address(state_->opts.host), 0);
  state_->acceptor = std::make_unique<tcp::acceptor>(ex, ep);
  state_->port = state_->acceptor->local_endpoint().port();
  asio::co_spawn(ex, state_->accept_loop(), asio::detached);
}

ControlPlane::~ControlPlane() { stop(); }

void ControlPlane::stop() {
  {
    std::lock_guard lock(state_->mu);
    // The flag makes repeat calls no-ops, so the destructor after an explicit stop() does nothing.
    if (state_->stopped) return;
    state_->stopped = true;
  }
  if (own_io_) {
    // Stop the loop; the frames of open connections die with the io_context.
    own_io_->stop();
    if (thread_.joinable()) thread_.join();
    // With the loop stopped and joined, no coroutine runs any more, so these members can be
    // released from this thread.
    state_->acceptor.reset();
    state_->sockets.clear();
    state_->timers.clear();
    own_io_.reset();
  } else {
    // The posted handler holds a shared_ptr so State lives until close_all runs; stop() returns
    // without waiting for it.
    asio::post(state_->ex, [s = state_] { s->close_all(); });
  }
}

std::string ControlPlane::base() const { return state_->base(); }
std::uint16_t ControlPlane::port() const { return state_->port; }

// Replaces any earlier persistent answer for the same method and query-free path.
void ControlPlane::script(std::string method, std::string path, Answer a) {
  std::lock_guard lock(state_->mu);
  state_->persistent[{std::move(method), std::move(path)}] = std::move(a);
}

// Appends to that pair's queue; queued answers are used first-in, first-out.
void ControlPlane::push(std::string method, std::string path, Answer a) {
  std::lock_guard lock(state_->mu);
  state_->one_shot[{std::move(method), std::move(path)}].push_back(std::move(a));
}

void ControlPlane::clear_scripts() {
  std::lock_guard lock(state_->mu);
  state_->persistent.clear();
  state_->one_shot.clear();
}

void ControlPlane::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
  // shrink_to_fit also returns the capacity, not just the elements.
  state_->log.shrink_to_fit();
}

std::vector<RecordedRequest> ControlPlane::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<RecordedRequest> ControlPlane::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    // The method compares case-sensitively, and the target's query is stripped before comparing
    // the path.
    if (r.method == method && std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

// Counts by copying the matching requests.
std::size_t ControlPlane::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

// An existing id gets its key and name overwritten.
void ControlPlane::add_agent(std::string id, std::string key, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->agents[std::move(id)] = State::Agent{.key = std::move(key), .name = std::move(name)};
}

std::optional<std::string> ControlPlane::key_of(const std::string& agent_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->agents.find(agent_id);
  if (it == state_->agents.end()) return std::nullopt;
  return it->second.key;
}

// Tunnels created later are appended to this document.
void ControlPlane::set_config(agent::RemoteConfig cfg) {
  std::lock_guard lock(state_->mu);
  state_->cfg = std::move(cfg);
}

agent::RemoteConfig ControlPlane::config() const {
  std::lock_guard lock(state_->mu);
  return state_->cfg;
}

}  // namespace crv::test
