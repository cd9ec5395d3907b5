#include "net/https_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brindle::net {
namespace {

// Certificates and revocation lists of one PEM file, parsed once. Held for
// the life of the process; the objects are reference-counted by OpenSSL, so
// adding them to a connection's store shares them instead of parsing again.
struct ParsedRoots {
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
};

// Parses `file` the way libcurl loads its CA file (X509_STORE_load_file);
// null when that fails.
std::shared_ptr<const ParsedRoots> parse_roots(const std::string& file) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> scratch(X509_STORE_new(), &X509_STORE_free);
  if (!scratch || X509_STORE_load_file(scratch.get(), file.c_str()) != 1) return nullptr;
  auto parsed = std::make_shared<ParsedRoots>();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(scratch.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
    if (X509* c = X509_OBJECT_get0_X509(o); c != nullptr && X509_up_ref(c) == 1) parsed->certs.push_back(c);
    if (X509_CRL* l = X509_OBJECT_get0_X509_CRL(o); l != nullptr && X509_CRL_up_ref(l) == 1) parsed->crls.push_back(l);
  }
  return parsed;
}

// The trusted roots every transfer needs: libcurl's built-in CA file (the
// system's bundle) and folder, plus a test service's extra CA file. Each
// file is parsed once per process; a file that fails to parse is tried
// again by the next transfer, which fails like libcurl's own loading would.
class RootCache {
 public:
  static RootCache& instance() {
    static auto* cache = new RootCache();  // never destroyed: detached workers may still connect at exit
    return *cache;
  }

  // False when a file cannot be loaded; the connection must then fail.
  bool add_to(X509_STORE* store, const std::string& extra_file) {
    std::shared_ptr<const ParsedRoots> system, extra;
    {
      std::lock_guard lock(mu_);
      if (!defaults_read_) read_curl_defaults();
      if (!system_file_.empty()) {
        system = cached(system_file_);
        if (!system) return false;
      }
      if (!extra_file.empty()) {
        extra = cached(extra_file);
        if (!extra) return false;
      }
    }
    for (const ParsedRoots* p : {system.get(), extra.get()}) {
      if (p == nullptr) continue;
      // Adding a certificate the store already holds is no error.
      for (X509* c : p->certs)
        if (X509_STORE_add_cert(store, c) != 1) return false;
      for (X509_CRL* l : p->crls)
        if (X509_STORE_add_crl(store, l) != 1) return false;
    }
    // A hashed folder is only registered here; its files are read when a
    // verification looks for an issuer there, as libcurl would have it.
    return system_path_.empty() || X509_STORE_load_path(store, system_path_.c_str()) == 1;
  }

 private:
  void read_curl_defaults() {
    defaults_read_ = true;
    EasyHandle probe = new_easy();
    if (!probe) return;
    char* file = nullptr;
    char* path = nullptr;
    if (curl().easy_getinfo(probe.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) system_file_ = file;
    if (curl().easy_getinfo(probe.get(), CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) system_path_ = path;
  }

  std::shared_ptr<const ParsedRoots> cached(const std::string& file) {
    auto it = parsed_.find(file);
    if (it != parsed_.end()) return it->second;
    auto parsed = parse_roots(file);
    if (parsed) parsed_.emplace(file, parsed);
    return parsed;
  }

  std::mutex mu_;
  bool defaults_read_ = false;
  std::string system_file_;  // written once under mu_, read-only after
  std::string system_path_;
  std::map<std::string, std::shared_ptr<const ParsedRoots>> parsed_;
};

// Runs on each new connection, after libcurl has set up its context with an
// empty store (no CA file or folder of its own) and its verification flags.
CURLcode add_trusted_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* extra_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return store != nullptr && RootCache::instance().add_to(store, *extra_file) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

EasyHandle new_easy() { return EasyHandle(curl().easy_init()); }

bool apply_https_defaults(CURL* h, const ServiceConfig& service) {
  const CurlLibrary& lib = curl();
  bool ok = lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // libcurl would parse the whole system bundle for every connection; the
  // same roots come from the process-wide cache in add_trusted_roots instead.
  ok &= lib.easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  // The pointer must stay valid for the handle's life: it points into the
  // caller's ServiceConfig, which outlives every transfer made with it.
  ok &= lib.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trusted_roots) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &service.ca_file) == CURLE_OK;
  return ok;
}

}  // namespace brindle::net
