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
// - easy_setopt() and easy_getinfo() take the option (or info) as a
//   constant and refuse to compile when the argument is not of the kind its
//   number says libcurl reads: for options a long (CURLOPTTYPE_LONG), a data
//   or text pointer (OBJECTPOINT), a function pointer (FUNCTIONPOINT), a
//   curl_off_t (OFF_T) or a curl_blob pointer (BLOB); for infos a pointer to
//   a char* (CURLINFO_STRING), a long, a double, a pointer (SLIST/PTR), a
//   curl_socket_t or a curl_off_t. int, enums and bool never pass for a long.
//   An option held in a variable does not compile either: no caller needs one.
//
// Not guaranteed: the finer checks of libcurl's own macros (which callback
// signature, which struct a pointer points to); and where curl_off_t is
// long (amd64), a long passes for a curl_off_t and the other way round,
// which is harmless there.
//
// Types and constants still come from <curl/curl.h>.
#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace brindle::net {

// Whether libcurl reads an argument of type T for `option`, by the kind the
// option's number encodes.
template <typename T>
constexpr bool setopt_accepts(CURLoption option) {
  constexpr bool null = std::is_null_pointer_v<T>;
  constexpr bool function = std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
  constexpr bool object = std::is_pointer_v<T> && !function;
  switch (static_cast<int>(option) / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      return std::is_same_v<T, long>;
    case CURLOPTTYPE_OBJECTPOINT:
      return object || null;
    case CURLOPTTYPE_FUNCTIONPOINT:
      return function || null;
    case CURLOPTTYPE_OFF_T:
      return std::is_same_v<T, curl_off_t>;
    case CURLOPTTYPE_BLOB:
      return std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, curl_blob> || null;
  }
  return false;
}

// Whether libcurl writes a T through the pointer it gets for `info`.
template <typename T>
constexpr bool getinfo_accepts(CURLINFO info) {
  switch (static_cast<int>(info) & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:
      return std::is_same_v<T, char*> || std::is_same_v<T, const char*>;
    case CURLINFO_LONG:
      return std::is_same_v<T, long>;
    case CURLINFO_DOUBLE:
      return std::is_same_v<T, double>;
    case CURLINFO_PTR:  // also CURLINFO_SLIST
      return std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;
    case CURLINFO_SOCKET:
      return std::is_same_v<T, curl_socket_t>;
    case CURLINFO_OFF_T:
      return std::is_same_v<T, curl_off_t>;
  }
  return false;
}

// Never defined: named only by a constant evaluation that fails, so that the
// compiler's message says what went wrong.
void libcurl_reads_another_kind_for_this_option();

// An option (CURLoption) or info (CURLINFO) checked against the argument
// type T when the call is compiled. The constructor runs only on a constant.
template <typename Id, typename T>
class CheckedId {
 public:
  consteval CheckedId(Id id) : id_(id) {
    bool fits;
    if constexpr (std::is_same_v<Id, CURLoption>) fits = setopt_accepts<T>(id);
    else fits = getinfo_accepts<T>(id);
    if (!fits) libcurl_reads_another_kind_for_this_option();
  }
  Id get() const { return id_; }

 private:
  Id id_;
};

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
  // direct call; a constant option whose kind does not fit `arg` does not
  // compile (see the top of this file).
  template <typename T>
  CURLcode easy_setopt(CURL* h, CheckedId<CURLoption, std::type_identity_t<T>> option, T arg) const {
    return loaded_ ? easy_setopt_(h, option.get(), arg) : CURLE_FAILED_INIT;
  }
  // `out` points to the type libcurl writes for the item (long*, char**, …),
  // checked likewise.
  template <typename T>
  CURLcode easy_getinfo(CURL* h, CheckedId<CURLINFO, std::type_identity_t<T>> info, T* out) const {
    return loaded_ ? easy_getinfo_(h, info.get(), out) : CURLE_FAILED_INIT;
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
