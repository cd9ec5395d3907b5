#include "net/curl_library.h"

#include <dlfcn.h>

namespace brindle::net {
namespace {

// dlerror() is per thread and cleared by reading it; null when dlopen or
// dlsym failed without saying why.
std::string loader_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "no reason given";
}

}  // namespace

CurlLibrary::CurlLibrary(const char* soname) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    error_ = std::string("cannot load ") + soname + ": " + loader_text();
    return;
  }
  // Stops at the first function that is missing; the library stays mapped,
  // as it would be after a successful load, and is simply not used.
  bool ok = true;
  auto bind = [&](auto& slot, const char* name) {
    if (!ok) return;
    dlerror();
    void* sym = dlsym(lib, name);
    if (sym == nullptr) {
      error_ = std::string("cannot use ") + soname + ": " + loader_text();
      ok = false;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(global_init_, "curl_global_init");
  bind(easy_init_, "curl_easy_init");
  bind(easy_cleanup_, "curl_easy_cleanup");
  bind(easy_setopt_, "curl_easy_setopt");
  bind(easy_getinfo_, "curl_easy_getinfo");
  bind(easy_perform_, "curl_easy_perform");
  bind(easy_strerror_, "curl_easy_strerror");
  bind(multi_init_, "curl_multi_init");
  bind(multi_cleanup_, "curl_multi_cleanup");
  bind(multi_add_handle_, "curl_multi_add_handle");
  bind(multi_remove_handle_, "curl_multi_remove_handle");
  bind(multi_perform_, "curl_multi_perform");
  bind(multi_poll_, "curl_multi_poll");
  bind(multi_info_read_, "curl_multi_info_read");
  bind(slist_append_, "curl_slist_append");
  bind(slist_free_all_, "curl_slist_free_all");
  bind(mime_init_, "curl_mime_init");
  bind(mime_free_, "curl_mime_free");
  bind(mime_addpart_, "curl_mime_addpart");
  bind(mime_name_, "curl_mime_name");
  bind(mime_data_, "curl_mime_data");
  bind(mime_data_cb_, "curl_mime_data_cb");
  bind(mime_filename_, "curl_mime_filename");
  bind(mime_type_, "curl_mime_type");
  if (!ok) return;
  // As before, a failure here is not fatal: curl_easy_init retries the
  // initialisation itself and answers null if it fails again.
  global_init_(CURL_GLOBAL_DEFAULT);
  loaded_ = true;
}

const CurlLibrary& curl() {
  // Never destroyed: detached workers may still make transfers at exit.
  static const CurlLibrary* const library = new CurlLibrary("libcurl.so.4");
  return *library;
}

}  // namespace brindle::net
