#pragma once
// libcurl, loaded on first use instead of linked: the program starts without
// mapping libcurl and its long chain of dependencies, and pays for them only
// when the first transfer is made (always off the GUI thread).
//
// Guarantees:
// - curl() loads "libcurl.so.4" (RTLD_NOW | RTLD_LOCAL) at most once per
//   process, from whichever thread asks first; the others wait for it. Every
//   function below is resolved then, and curl_global_init(CURL_GLOBAL_DEFAULT)
//   runs once, right after. The library is never unloaded.
// - When the library or one of the functions is missing, nothing crashes:
//   loaded() is false, error() names the library with the loader's own text,
//   and every call fails the way libcurl's own failure would look: null
//   handles and lists, CURLE_FAILED_INIT, CURLM_BAD_HANDLE, no-op cleanups,
//   and easy_strerror() answers error(). Callers need no check of their own
//   beyond the one they already make on a null handle.
//
// Not guaranteed: libcurl's compile-time option type checks (its macros
// around curl_easy_setopt and curl_easy_getinfo) do not apply to calls made
// through here; easy_setopt() and easy_getinfo() check the argument's kind
// instead (a long, a curl_off_t or a pointer for the one, a pointer for the
// other).
//
// Types and constants still come from <curl/curl.h>.
#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace brindle::net {

class CurlLibrary {
 public:
  // Loads `soname` and resolves every function. The program uses curl(); a
  // test may open a library that is absent or is not libcurl.
  explicit CurlLibrary(const char* soname);
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  bool loaded() const { return loaded_; }
  // Empty when loaded.
  const std::string& error() const { return error_; }

  CURL* easy_init() const { return loaded_ ? easy_init_() : nullptr; }
  void easy_cleanup(CURL* h) const {
    if (loaded_) easy_cleanup_(h);
  }
  CURLcode easy_perform(CURL* h) const { return loaded_ ? easy_perform_(h) : CURLE_FAILED_INIT; }
  const char* easy_strerror(CURLcode code) const { return loaded_ ? easy_strerror_(code) : error_.c_str(); }

  // The argument goes through libcurl's variadic function as it would in a
  // direct call, so it must already have the type libcurl reads for the
  // option: long for numbers (never int or an enum), curl_off_t for the
  // *_LARGE options, a pointer (data, text or function) otherwise.
  template <typename T>
  CURLcode easy_setopt(CURL* h, CURLoption option, T arg) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> ||
                      std::is_null_pointer_v<T>,
                  "libcurl reads a long, a curl_off_t or a pointer");
    return loaded_ ? easy_setopt_(h, option, arg) : CURLE_FAILED_INIT;
  }
  // `out` points to the type libcurl writes for the item (long*, char**, …).
  template <typename T>
  CURLcode easy_getinfo(CURL* h, CURLINFO info, T* out) const {
    return loaded_ ? easy_getinfo_(h, info, out) : CURLE_FAILED_INIT;
  }

  CURLM* multi_init() const { return loaded_ ? multi_init_() : nullptr; }
  void multi_cleanup(CURLM* m) const {
    if (loaded_) multi_cleanup_(m);
  }
  CURLMcode multi_add_handle(CURLM* m, CURL* h) const { return loaded_ ? multi_add_handle_(m, h) : CURLM_BAD_HANDLE; }
  CURLMcode multi_remove_handle(CURLM* m, CURL* h) const {
    return loaded_ ? multi_remove_handle_(m, h) : CURLM_BAD_HANDLE;
  }
  CURLMcode multi_perform(CURLM* m, int* running) const {
    return loaded_ ? multi_perform_(m, running) : CURLM_BAD_HANDLE;
  }
  CURLMcode multi_poll(CURLM* m, curl_waitfd* extra, unsigned n, int timeout_ms, int* ready) const {
    return loaded_ ? multi_poll_(m, extra, n, timeout_ms, ready) : CURLM_BAD_HANDLE;
  }
  CURLMsg* multi_info_read(CURLM* m, int* queued) const { return loaded_ ? multi_info_read_(m, queued) : nullptr; }

  curl_slist* slist_append(curl_slist* list, const char* line) const {
    return loaded_ ? slist_append_(list, line) : nullptr;
  }
  void slist_free_all(curl_slist* list) const {
    if (loaded_) slist_free_all_(list);
  }

  curl_mime* mime_init(CURL* h) const { return loaded_ ? mime_init_(h) : nullptr; }
  void mime_free(curl_mime* mime) const {
    if (loaded_) mime_free_(mime);
  }
  curl_mimepart* mime_addpart(curl_mime* mime) const { return loaded_ ? mime_addpart_(mime) : nullptr; }
  CURLcode mime_name(curl_mimepart* part, const char* name) const {
    return loaded_ ? mime_name_(part, name) : CURLE_FAILED_INIT;
  }
  CURLcode mime_data(curl_mimepart* part, const char* data, size_t size) const {
    return loaded_ ? mime_data_(part, data, size) : CURLE_FAILED_INIT;
  }
  CURLcode mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                        curl_free_callback free, void* arg) const {
    return loaded_ ? mime_data_cb_(part, size, read, seek, free, arg) : CURLE_FAILED_INIT;
  }
  CURLcode mime_filename(curl_mimepart* part, const char* filename) const {
    return loaded_ ? mime_filename_(part, filename) : CURLE_FAILED_INIT;
  }
  CURLcode mime_type(curl_mimepart* part, const char* type) const {
    return loaded_ ? mime_type_(part, type) : CURLE_FAILED_INIT;
  }

 private:
  bool loaded_ = false;
  std::string error_;

  CURLcode (*global_init_)(long) = nullptr;
  CURL* (*easy_init_)() = nullptr;
  void (*easy_cleanup_)(CURL*) = nullptr;
  CURLcode (*easy_setopt_)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo_)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform_)(CURL*) = nullptr;
  const char* (*easy_strerror_)(CURLcode) = nullptr;
  CURLM* (*multi_init_)() = nullptr;
  CURLMcode (*multi_cleanup_)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle_)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle_)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform_)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll_)(CURLM*, curl_waitfd*, unsigned, int, int*) = nullptr;
  CURLMsg* (*multi_info_read_)(CURLM*, int*) = nullptr;
  curl_slist* (*slist_append_)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all_)(curl_slist*) = nullptr;
  curl_mime* (*mime_init_)(CURL*) = nullptr;
  void (*mime_free_)(curl_mime*) = nullptr;
  curl_mimepart* (*mime_addpart_)(curl_mime*) = nullptr;
  CURLcode (*mime_name_)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_data_)(curl_mimepart*, const char*, size_t) = nullptr;
  CURLcode (*mime_data_cb_)(curl_mimepart*, curl_off_t, curl_read_callback, curl_seek_callback, curl_free_callback,
                            void*) = nullptr;
  CURLcode (*mime_filename_)(curl_mimepart*, const char*) = nullptr;
  CURLcode (*mime_type_)(curl_mimepart*, const char*) = nullptr;
};

// The process's libcurl ("libcurl.so.4"), loaded by the first call.
const CurlLibrary& curl();

}  // namespace brindle::net
