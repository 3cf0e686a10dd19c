// The HTTP client on libcurl.
//
// One worker thread per client drives all of its transfers on one curl multi handle.
// A coroutine that sends a request hands the transfer to the worker and suspends; the
// worker posts the result back to the coroutine's own executor, holding work on that
// executor meanwhile so its event loop does not run dry while the transfer is out.
// Cancellation (the request's Context, or Asio's per-operation cancellation) asks the
// worker to drop the transfer; the worker wakes at once (curl_multi_wakeup), so the
// call ends within a few milliseconds.

#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "agent/posix/curl_lazy.hpp"

#include "agent/client.hpp"

namespace crv::agent {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { lazy_curl::easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { lazy_curl::multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { lazy_curl::slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

using Completion = std::move_only_function<void(Result<HttpResponse>)>;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// One request in flight. Owned by the worker once submitted.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest req;  // keeps the body alive: curl reads it in place
  EasyPtr easy;
  SlistPtr headers;
  Completion done;
  char errbuf[CURL_ERROR_SIZE] = {};

  HttpResponse resp;
  // Status of the header block being read, and whether it redirects elsewhere.
  int block_status = 0;
  bool block_location = false;
  // The status of the final answer, once its headers have ended; 0 before.
  int final_status = 0;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->block_status = 0;
      t->block_location = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        auto digits = line.substr(sp + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
        t->block_status = code;
      }
    } else if (starts_with_nocase(line, "location:")) {
      t->block_location = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
    } else if (line == "\r\n" || line == "\n") {
      int s = t->block_status;
      bool followed = t->block_location && (s == 300 || s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
      if (s >= 200 && !followed) t->final_status = s;
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::size_t room = t->req.max_body - t->resp.body.size();
    if (len > room) {
      // Keep what fits and stop reading: a bigger answer is never held whole.
      t->resp.body.append(data, room);
      t->resp.truncated = true;
      return 0;  // aborts the transfer (CURLE_WRITE_ERROR)
    }
    t->resp.body.append(data, len);
    return len;
  }
};

Error curl_error(CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(lazy_curl::easy_strerror(code));
  return Error::New(std::move(text));
}

class CurlHttp final : public HttpClient, public std::enable_shared_from_this<CurlHttp> {
 public:
  explicit CurlHttp(CurlOptions opts) : opts_(opts) {
    lazy_curl::global_init(CURL_GLOBAL_DEFAULT);  // reference-counted, thread-safe in this libcurl
    multi_.reset(lazy_curl::multi_init());
    worker_ = std::thread([this] { run(); });
  }

  ~CurlHttp() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (multi_) lazy_curl::multi_wakeup(multi_.get());
    worker_.join();
    multi_.reset();
    lazy_curl::global_cleanup();
  }

  asio::awaitable<Result<HttpResponse>> send(Context ctx, HttpRequest req) override {
    if (ctx.done()) co_return fail(ctx.err());
    auto t = std::make_unique<Transfer>();
    t->id = next_id_.fetch_add(1) + 1;
    t->req = std::move(req);
    if (auto st = prepare(*t); !st) co_return fail(st.error());

    auto self = shared_from_this();
    const std::uint64_t id = t->id;
    Context::Registration reg;
    Result<HttpResponse> out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([self, id](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none) self->cancel(id, ErrCanceled);
            });
          }
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          t->done = [h = std::move(handler), work = std::move(work)](Result<HttpResponse> r) mutable {
            // Runs on the worker thread. Once the handler is queued, the caller may
            // resume, finish and destroy its io_context at any moment, so after post()
            // this thread touches nothing of it: the work guard travels inside the
            // handler and is released on the io_context's own thread, the executor used
            // here counts no work, and the gate holds the handler until post() has
            // returned.
            const asio::any_io_executor ex =
                asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
            auto gate = std::make_shared<std::mutex>();
            std::unique_lock posting(*gate);
            asio::post(ex, [h = std::move(h), r = std::move(r), work = std::move(work), gate]() mutable {
              { std::lock_guard posted(*gate); }
              auto s = asio::get_associated_cancellation_slot(h);
              if (s.is_connected()) s.clear();
              std::move(h)(std::move(r));
            });
            posting.unlock();
          };
          submit(std::move(t));
          // Registered after the transfer is queued, so an early cancellation finds it.
          reg = ctx.on_cancel([weak = std::weak_ptr<CurlHttp>(self), id, ctx] {
            if (auto s = weak.lock()) s->cancel(id, ctx.err());
          });
        },
        asio::use_awaitable);
    co_return out;
  }

 private:
  Status prepare(Transfer& t) {
    t.easy.reset(lazy_curl::easy_init());
    if (!t.easy) return fail(lazy_curl::api().ok ? std::string("curl_easy_init failed") : lazy_curl::api().error);
    CURL* e = t.easy.get();
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) -> bool {
      curl_slist* next = lazy_curl::slist_append(list, line.c_str());
      if (next == nullptr) return false;
      list = next;
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : t.req.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
    ok = ok && add("Expect:");  // no 100-continue round trip
    t.headers.reset(list);
    if (!ok) return fail("curl_slist_append failed");

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = lazy_curl::easy_setopt(e, o, v);
    };
    set(CURLOPT_URL, t.req.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPHEADER, t.headers.get());
    // Custom headers go to the server only, never to a proxy.
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects as a browser: up to 10; POST becomes GET on 301/302/303 (libcurl's
    // default with CURLOPT_POSTREDIR unset). Authorization from CURLOPT_HTTPHEADER is
    // dropped when the host, port or scheme changes, since CURLOPT_UNRESTRICTED_AUTH
    // stays off.
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count()));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (t.req.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (t.req.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
    }
    if (t.req.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.body->size()));
      set(CURLOPT_POSTFIELDS, t.req.body->data());
    }
    if (rc != CURLE_OK) return fail(fmt::format("curl_easy_setopt: {}", lazy_curl::easy_strerror(rc)));
    return {};
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    lazy_curl::multi_wakeup(multi_.get());
  }

  void cancel(std::uint64_t id, Error why) {
    {
      std::lock_guard lock(mu_);
      cancels_.emplace_back(id, std::move(why));
    }
    lazy_curl::multi_wakeup(multi_.get());
  }

  // Hands a finished transfer's result to its coroutine.
  void finish(std::unique_ptr<Transfer> t, CURLcode code, Error cancelled) {
    lazy_curl::multi_remove_handle(multi_.get(), t->easy.get());
    Result<HttpResponse> result;
    if (cancelled) {
      if (t->final_status != 0) {
        t->resp.status = t->final_status;
        t->resp.read_error = std::move(cancelled);
        result = std::move(t->resp);
      } else {
        result = fail(std::move(cancelled));
      }
    } else if (code == CURLE_OK) {
      long status = 0;
      lazy_curl::easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      t->resp.status = static_cast<int>(status);
      result = std::move(t->resp);
    } else if (code == CURLE_WRITE_ERROR && t->resp.truncated) {
      t->resp.status = t->final_status;
      result = std::move(t->resp);
    } else if (t->final_status != 0) {
      // The answer began but its body did not arrive whole.
      t->resp.status = t->final_status;
      t->resp.read_error = curl_error(code, t->errbuf);
      result = std::move(t->resp);
    } else {
      result = fail(curl_error(code, t->errbuf));
    }
    Completion done = std::move(t->done);
    t.reset();  // the easy handle goes before the coroutine resumes
    done(std::move(result));
  }

  void run() {
    std::map<std::uint64_t, std::unique_ptr<Transfer>> running;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::pair<std::uint64_t, Error>> cancels;
      bool stop = false;
      {
        std::lock_guard lock(mu_);
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        stop = stop_;
      }
      for (auto& t : incoming) {
        CURLMcode mc = lazy_curl::multi_add_handle(multi_.get(), t->easy.get());
        if (mc != CURLM_OK) {
          Completion done = std::move(t->done);
          t.reset();
          done(fail(fmt::format("curl_multi_add_handle: {}", lazy_curl::multi_strerror(mc))));
          continue;
        }
        std::uint64_t id = t->id;
        running.emplace(id, std::move(t));
      }
      for (auto& [id, why] : cancels) {
        auto it = running.find(id);
        if (it == running.end()) continue;  // already finished
        auto t = std::move(it->second);
        running.erase(it);
        finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, std::move(why));
      }
      if (stop) {
        for (auto& [id, t] : running) finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, Error::New("http client closed"));
        return;
      }
      int still = 0;
      lazy_curl::multi_perform(multi_.get(), &still);
      int left = 0;
      while (CURLMsg* msg = lazy_curl::multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* p = nullptr;
        lazy_curl::easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
        auto* raw = static_cast<Transfer*>(p);
        CURLcode code = msg->data.result;
        auto it = running.find(raw->id);
        if (it == running.end()) continue;
        auto t = std::move(it->second);
        running.erase(it);
        finish(std::move(t), code, Error{});
      }
      lazy_curl::multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  const CurlOptions opts_;
  MultiPtr multi_;
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::pair<std::uint64_t, Error>> cancels_;
  bool stop_ = false;
  std::thread worker_;  // last: starts after everything it uses exists
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(CurlOptions opts) { return std::make_shared<CurlHttp>(opts); }

}  // namespace crv::agent
