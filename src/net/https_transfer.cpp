#include "net/https_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace brindle::net {
namespace {

// libcurl has loaded the system's roots into the context when this runs.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EasyHandle new_easy() {
  global_init();
  return EasyHandle(curl_easy_init());
}

bool apply_https_defaults(CURL* h, const ServiceConfig& service) {
  bool ok = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (!service.ca_file.empty()) {
    // The pointer must stay valid for the handle's life: it points into the
    // caller's ServiceConfig, which outlives every transfer made with it.
    ok &= curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &service.ca_file) == CURLE_OK;
  }
  return ok;
}

}  // namespace brindle::net
