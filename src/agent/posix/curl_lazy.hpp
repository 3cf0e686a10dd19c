// libcurl, loaded on first use instead of at program start.
//
// libcurl pulls some thirty shared libraries into the process (TLS, LDAP, Kerberos,
// compression...), whose loading and constructors dominated the start-up of every
// command, including those that never call the control plane (`version`, `status`).
// The client loads "libcurl.so.4" (the library it was built against, by its soname,
// from the system's library path as the dynamic linker would) when it first needs it.
//
// Thread safety: the library is loaded once, under the function-local static's lock;
// the functions then are libcurl's own.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

#include <curl/curl.h>

namespace crv::agent::lazy_curl {

struct Api {
  bool ok = false;
  std::string error;  // why loading failed
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

inline const Api& api() {
  static const Api loaded = [] {
    Api a;
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      a.error = why ? why : "libcurl.so.4: cannot load";
      return a;
    }
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (fn == nullptr && ok) {
        ok = false;
        a.error = std::string("libcurl.so.4 lacks ") + name;
      }
    };
    sym(a.global_init, "curl_global_init");
    sym(a.global_cleanup, "curl_global_cleanup");
    sym(a.easy_init, "curl_easy_init");
    sym(a.easy_cleanup, "curl_easy_cleanup");
    sym(a.easy_setopt, "curl_easy_setopt");
    sym(a.easy_getinfo, "curl_easy_getinfo");
    sym(a.easy_strerror, "curl_easy_strerror");
    sym(a.slist_append, "curl_slist_append");
    sym(a.slist_free_all, "curl_slist_free_all");
    sym(a.multi_init, "curl_multi_init");
    sym(a.multi_cleanup, "curl_multi_cleanup");
    sym(a.multi_add_handle, "curl_multi_add_handle");
    sym(a.multi_remove_handle, "curl_multi_remove_handle");
    sym(a.multi_perform, "curl_multi_perform");
    sym(a.multi_poll, "curl_multi_poll");
    sym(a.multi_wakeup, "curl_multi_wakeup");
    sym(a.multi_info_read, "curl_multi_info_read");
    sym(a.multi_strerror, "curl_multi_strerror");
    a.ok = ok;
    return a;  // the handle stays open for the life of the process
  }();
  return loaded;
}

// The calls the client makes. Handles exist only once the library is loaded, so the
// functions taking one call straight through; the others answer a failure when the
// library could not be loaded.
inline CURLcode global_init(long flags) { return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT; }
inline void global_cleanup() {
  if (api().ok) api().global_cleanup();
}
inline CURL* easy_init() { return api().ok ? api().easy_init() : nullptr; }
inline void easy_cleanup(CURL* h) { api().easy_cleanup(h); }
template <class T>
CURLcode easy_setopt(CURL* h, CURLoption o, T v) {
  return api().easy_setopt(h, o, v);
}
template <class T>
CURLcode easy_getinfo(CURL* h, CURLINFO i, T v) {
  return api().easy_getinfo(h, i, v);
}
inline const char* easy_strerror(CURLcode c) { return api().ok ? api().easy_strerror(c) : api().error.c_str(); }
inline curl_slist* slist_append(curl_slist* l, const char* s) { return api().ok ? api().slist_append(l, s) : nullptr; }
inline void slist_free_all(curl_slist* l) {
  if (l != nullptr) api().slist_free_all(l);
}
inline CURLM* multi_init() { return api().ok ? api().multi_init() : nullptr; }
// A multi handle is null when the library could not be loaded: these then do nothing,
// and the poll waits a moment so that an idle worker does not spin.
inline CURLMcode multi_cleanup(CURLM* m) { return m ? api().multi_cleanup(m) : CURLM_BAD_HANDLE; }
inline CURLMcode multi_add_handle(CURLM* m, CURL* e) { return m ? api().multi_add_handle(m, e) : CURLM_BAD_HANDLE; }
inline CURLMcode multi_remove_handle(CURLM* m, CURL* e) {
  return m ? api().multi_remove_handle(m, e) : CURLM_BAD_HANDLE;
}
inline CURLMcode multi_perform(CURLM* m, int* running) { return m ? api().multi_perform(m, running) : CURLM_BAD_HANDLE; }
inline CURLMcode multi_poll(CURLM* m, curl_waitfd* fds, unsigned n, int timeout_ms, int* ret) {
  if (m == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return CURLM_BAD_HANDLE;
  }
  return api().multi_poll(m, fds, n, timeout_ms, ret);
}
inline CURLMcode multi_wakeup(CURLM* m) { return m ? api().multi_wakeup(m) : CURLM_BAD_HANDLE; }
inline CURLMsg* multi_info_read(CURLM* m, int* left) { return m ? api().multi_info_read(m, left) : nullptr; }
inline const char* multi_strerror(CURLMcode c) { return api().ok ? api().multi_strerror(c) : api().error.c_str(); }

}  // namespace crv::agent::lazy_curl
