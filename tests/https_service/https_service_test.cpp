// The test service itself, seen through a plain libcurl client that trusts
// only the service's own CA.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/https_service/https_service.h"

namespace brindle::testing {
namespace {

// `code` is the transport's outcome and `status` the HTTP one: a 302 still comes with CURLE_OK,
// and a failed transfer keeps whatever head and body arrived before it broke.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
};

// Serves both headers and body, adding to the string on each call. It must return the full byte
// count, or libcurl aborts the transfer with a write error.
size_t append(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// `form` gets the handle because a mime structure is built for one easy handle.
Fetched fetch(const std::string& url, const std::string& ca_file, curl_mime* (*form)(CURL*) = nullptr) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // "*" turns proxies off for every host, so proxy variables in the environment cannot divert the
  // loopback request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.head);
  curl_mime* mime = form != nullptr ? form(h) : nullptr;
  if (mime != nullptr) curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  // Freed only after the transfer, which still reads from it; null is a no-op.
  curl_mime_free(mime);
  curl_easy_cleanup(h);
  return f;
}

TEST(HttpsService, ScriptedHeadersBodyAndRecordedRequest) {
  HttpsService svc;
  Reply r;
  // libcurl does not follow redirects unless told to, so the 302 itself comes back.
  r.status = 302;
  r.raw_headers = {"Location: /elsewhere", "X-Odd: \x80\x81", "X-Odd: second"};
  r.body = "moved";
  r.filler_bytes = 3;
  svc.route("GET", "/api/health", r);

  const Fetched f = fetch(svc.origin() + "/api/health?x=1", svc.ca_file());
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 302);
  // One search string over both lines checks the raw bytes, the repeated name and the order
  // together.
  EXPECT_NE(f.head.find("X-Odd: \x80\x81\r\nX-Odd: second\r\n"), std::string::npos);
  // The five bytes of `body`, then three of filler: "moved" + "abc".
  EXPECT_EQ(f.body, "movedabc");

  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/health?x=1");
  EXPECT_EQ(reqs[0].path(), "/api/health");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(svc.port()));
}

TEST(HttpsService, EchoesTheUploadedPart) {
  HttpsService svc;
  svc.route("POST", "/echo", HttpsService::echo_part("file"));
  const Fetched f = fetch(svc.origin() + "/echo", svc.ca_file(), [](CURL* h) {
    curl_mime* m = curl_mime_init(h);
    curl_mimepart* p = curl_mime_addpart(m);
    curl_mime_name(p, "file");
    // The explicit length of 8 carries the data past its NUL, and "\r\n--" resembles the start of
    // a multipart delimiter.
    curl_mime_data(p, "a\0b\r\n--x", 8);
    curl_mime_filename(p, "in.bin");
    curl_mime_type(p, "application/pdf");
    return m;
  });
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, std::string("a\0b\r\n--x", 8));
  const auto parts = multipart_parts(svc.requests().at(0));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "in.bin");
  EXPECT_EQ(parts[0].content_type, "application/pdf");
}

TEST(HttpsService, AnotherInstancesCaIsNotTrusted) {
  HttpsService a, b;
  a.route("GET", "/", Reply{});
  // Verification fails during the TLS handshake, before any request is sent, hence the count of 0.
  EXPECT_EQ(fetch(a.origin() + "/", b.ca_file()).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(a.request_count(), 0u);
}

TEST(HttpsService, EarlyCloseCutsTheBody) {
  HttpsService svc;
  Reply r;
  r.filler_bytes = 1000;
  r.close_after_body_bytes = 10;
  svc.route("GET", "/cut", r);
  const Fetched f = fetch(svc.origin() + "/cut", svc.ca_file());
  EXPECT_NE(f.code, CURLE_OK);
  // The 10 bytes delivered before the cut stay in `body` although the transfer failed.
  EXPECT_EQ(f.body.size(), 10u);
}

}  // namespace
}  // namespace brindle::testing
