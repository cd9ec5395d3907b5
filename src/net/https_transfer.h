#pragma once
// What every HTTPS transfer of the program shares, on libcurl (loaded on
// first use, see curl_library.h): owned handles, and the options no transfer
// may go without (HTTPS only, HTTP/1.1, peer and host verified, no signals).
// TLS verification is never switched off: a test service is trusted by
// adding its CA to the system's roots (ServiceConfig::ca_file), not by
// skipping the check.
//
// The trusted roots are exactly the ones libcurl would load by itself (its
// built-in CA file and folder) plus ServiceConfig::ca_file, with libcurl's
// own verification flags; only the parsing is done once per process and
// file instead of once per connection.
#include <memory>

#include "common/service_config.h"
#include "net/curl_library.h"

namespace brindle::net {

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A new easy handle, or null when libcurl cannot make one (also when it
// cannot be loaded: curl().error() then says why).
EasyHandle new_easy();

// HTTPS as the only protocol (also for any redirect a caller allows), HTTP/1.1,
// peer and host verification on with the system's roots plus
// `service.ca_file`, no signals, redirects not followed. False when libcurl
// refuses an option: the handle must not be used then. A roots file that
// cannot be read fails the connection (CURLE_SSL_CACERT_BADFILE).
bool apply_https_defaults(CURL* h, const ServiceConfig& service);

}  // namespace brindle::net
