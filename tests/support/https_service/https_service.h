#pragma once
// An HTTPS server for tests, in process, on 127.0.0.1 with a port the kernel
// picks. Each instance generates its own test CA and a server certificate for
// 127.0.0.1 and "localhost" and writes the CA as PEM to a temporary file, so a
// client can trust exactly this service and nothing is switched off.
//
// Answers are scripted per method and path (the path without its query):
// status, exact header lines, body (literal and/or generated filler), delays
// before the head and the body, a close after some body bytes, or no answer
// at all. Every request is recorded as it arrived: method, target (path and
// query), header fields in arrival order with their raw values, raw body.
//
// The server speaks HTTP/1.1 with Content-Length or chunked request bodies. It
// never sends "100 Continue", so a client that waits for one shows up as slow.
//
//   brindle::testing::HttpsService svc;
//   svc.route("POST", "/api/convert/ocr", HttpsService::echo_part("file"));
//   ... client trusts svc.ca_file(), calls svc.origin() + "/api/convert/ocr"
//   EXPECT_EQ(svc.requests().at(0).header("content-type"), ...);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brindle::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, exactly as sent
  // Header fields in arrival order; values without the surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as received (a chunked body is joined)

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first value of the field (name compared without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;  // absent when the part has no filename parameter
  std::optional<std::string> content_type;
  std::string data;
};

// Every part of a multipart/form-data request, in order; empty when the body
// is not such a form.
std::vector<MultipartPart> multipart_parts(const RecordedRequest& req);

struct Reply {
  int status = 200;
  // Header lines written verbatim (bytes as given) after the status line, each
  // without its CRLF, e.g. "Set-Cookie: a=1".
  std::vector<std::string> raw_headers;
  std::string body;
  // Bytes of filler appended after `body` (generated while sending, so very
  // large answers cost no memory).
  uint64_t filler_bytes = 0;
  // Writes "Content-Length" for body + filler unless the raw headers already
  // carry one or this is false (then the body ends when the connection closes).
  bool content_length = true;
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_before_body{0};
  // Closes the connection after this many body bytes have been sent.
  std::optional<uint64_t> close_after_body_bytes;
  // Sends nothing and holds the connection open until the service stops.
  bool never_answer = false;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsService {
 public:
  HttpsService();
  ~HttpsService();  // stops at once; held connections are cut
  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }  // PEM of this instance's CA

  // Answers `method` on `path` (compared without the query). Later routes for
  // the same key replace earlier ones. Unrouted requests get 404.
  void route(const std::string& method, const std::string& path, Handler handler);
  void route(const std::string& method, const std::string& path, Reply reply);

  // With false, recorded requests keep no body (handlers still see it);
  // for long runs with large uploads.
  void keep_bodies(bool keep);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Blocks until `n` requests have been recorded or `timeout` passes.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections currently open (accepted and not yet closed).
  size_t open_connections() const;

  // A handler that answers 200 with the data of the named multipart part as
  // body (and 400 when there is no such part).
  static Handler echo_part(std::string field = "file");

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string ca_file_;
  std::string temp_dir_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool keep_bodies_ = true;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> conn_threads_;
  std::thread acceptor_;
};

}  // namespace brindle::testing
