/*
 * Runs a small TLS server inside the test process, with one accepting thread and one thread per
 * connection. The constructor makes the certificates, binds the port and only then starts
 * accepting. A connection thread reads a request, records it, looks up its handler and writes the
 * scripted reply, repeating while the connection is kept. The request log, routes, open
 * descriptors and stop flag are shared under mu_, and cv_ wakes both tests waiting for requests
 * and connection threads waiting out a delay. The destructor raises the flag, wakes blocked
 * threads and joins them before freeing the TLS context.
 */
#include "support/https_service/https_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace brindle::testing {

namespace {

// Setup errors end the whole test process after OpenSSL's queued errors are printed, so callers
// need no error path.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "https_service: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Folds only A to Z, whatever the locale, which suits header names; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The result is a view into the argument's characters, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) fail("key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, which is why ext is freed below; -1 appends it after the
  // extensions already present.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("certificate extension");
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, and issuer_key must then be the certificate's own key;
// otherwise the result is a server certificate signed by that issuer. The caller owns the returned
// certificate.
X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* c = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour in the past tolerates a small clock difference; the certificate lasts seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer != nullptr ? issuer : c;
  if (issuer == nullptr) {
    add_ext(c, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the public key, so the key must already be set. The
    // server certificate's authority identifier is taken from this one, so the CA has to be built
    // first.
    add_ext(c, ext_issuer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, ext_issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(c, ext_issuer, NID_ext_key_usage, "serverAuth");
    add_ext(c, ext_issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(c, ext_issuer, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers the fields and extensions set above, so signing comes last.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) fail("certificate signing");
  return c;
}

// Everything written to one connection goes through here; false once the
// peer is gone.
bool write_all(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    // SSL_write takes an int length; pieces of at most 1 MiB keep the cast in range.
    const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
    const int w = SSL_write(ssl, p, chunk);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads from the connection into `buf` until it holds at least `want` bytes.
bool fill(SSL* ssl, std::string& buf, size_t want) {
  char tmp[65536];
  // `want` is the total size of buf, not an amount to add. A read may bring more than that, and
  // the surplus stays in buf for the next step.
  while (buf.size() < want) {
    const int r = SSL_read(ssl, tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
  return true;
}

// Reads one request from the connection. `buf` keeps bytes that belong to the
// next request. False when the connection ended or the request is malformed.
bool read_request(SSL* ssl, std::string& buf, RecordedRequest& out) {
  size_t head_end;
  for (;;) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (!fill(ssl, buf, buf.size() + 1)) return false;
  }
  const std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the method GET and the
  // six-character target /a?x=1. A line with fewer than two spaces is refused.
  const size_t s1 = request_line.find(' '), s2 = request_line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  out.method = request_line.substr(0, s1);
  out.target = request_line.substr(s1 + 1, s2 - s1 - 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    out.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  if (auto te = out.header("transfer-encoding"); te && iequals(*te, "chunked")) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill(ssl, buf, buf.size() + 1)) return false;
      // For "5\r\nhello\r\n" the size is 5: fill waits for 7 bytes, 5 go to the body and all 7
      // leave buf, which skips the closing CRLF. Parsing stops at the first non-hex character, so
      // a chunk extension after ";" is ignored.
      const uint64_t size = std::strtoull(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      if (!fill(ssl, buf, size + 2)) return false;
      out.body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;  // no trailers expected from the clients under test
    }
  } else if (auto cl = out.header("content-length")) {
    const uint64_t size = std::strtoull(cl->c_str(), nullptr, 10);
    if (!fill(ssl, buf, size)) return false;
    out.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return iequals(h.first, name); }));
}

std::vector<MultipartPart> multipart_parts(const RecordedRequest& req) {
  std::vector<MultipartPart> parts;
  const auto ct = req.header("content-type");
  if (!ct) return parts;
  const size_t b = ct->find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = ct->substr(b + 9);
  if (const size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // A quoted boundary loses its first and last characters, so any parameter after ";" has to be
  // cut off before this.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  const std::string& body = req.body;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    // The CRLF before a delimiter belongs to the delimiter, so matching it here keeps it out of
    // the data, while other CRLFs inside a binary part survive. An empty part matches right at
    // head_end + 4 and gets length 0. A part with no delimiter after it is dropped.
    const size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    MultipartPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (iequals(name, "content-type")) {
        part.content_type = std::string(value);
      } else if (iequals(name, "content-disposition")) {
        auto param = [&](std::string_view key) -> std::optional<std::string> {
          // The leading "; " keeps a search for name from matching inside filename.
          const std::string k = "; " + std::string(key) + "=\"";
          const size_t at = value.find(k);
          if (at == std::string_view::npos) return std::nullopt;
          const size_t start = at + k.size();
          const size_t end = value.find('"', start);
          return std::string(value.substr(start, end - start));
        };
        part.name = param("name").value_or("");
        part.filename = param("filename");
      }
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips only the CRLF and leaves pos on the delimiter, where the top of the loop expects it.
    pos = next + 2;
  }
  return parts;
}

struct HttpsService::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // A pipe whose read end is polled beside the listening socket; one byte written to it ends the
  // accept loop.
  int wake[2] = {-1, -1};
};

HttpsService::HttpsService() : impl_(std::make_unique<Impl>()) {
  // A peer that goes away mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Brindle Test CA", nullptr, ca_key, 1);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, 2);

  std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-https-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then holds
  // the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) fail("temp folder");
  temp_dir_ = tmpl;
  ca_file_ = temp_dir_ + "/ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "we");
  if (f == nullptr || PEM_write_X509(f, ca) != 1) fail("writing the CA file");
  std::fclose(f);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1)
    fail("TLS context");
  // The context holds its own references to the server certificate and key, so the local ones can
  // be released.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    fail("listen");
  // Port 0 let the kernel choose at bind time; the chosen port has to be read back before origin()
  // can name it.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) fail("pipe");
  // Started last, because the loop uses the listening socket, the pipe and the TLS context at
  // once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The flag is set under mu_ so that no waiter can miss it between its check and its sleep.
// Shutting the sockets down unblocks threads inside a TLS read or write, cv_ ends delays and held
// replies, and the pipe ends the poll.
HttpsService::~HttpsService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!::write(impl_->wake[1], "x", 1);
  acceptor_.join();
  // The acceptor is joined first because it is what adds to this vector. mu_ must not be held
  // here, since serve() takes it on its way out.
  for (auto& t : conn_threads_) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  SSL_CTX_free(impl_->ctx);
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

std::string HttpsService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsService::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void HttpsService::route(const std::string& method, const std::string& path, Reply reply) {
  // The handler keeps its own copy of the reply and returns a fresh one for each request.
  route(method, path, [reply](const RecordedRequest&) { return reply; });
}

void HttpsService::keep_bodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

std::vector<RecordedRequest> HttpsService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpsService::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Counts requests since the service started, not since this call, and returns false on timeout.
bool HttpsService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t HttpsService::open_connections() const {
  std::lock_guard lock(mu_);
  return open_fds_.size();
}

Handler HttpsService::echo_part(std::string field) {
  return [field](const RecordedRequest& req) {
    for (auto& p : multipart_parts(req)) {
      // The first part with this name wins when the field is repeated.
      if (p.name == field) {
        Reply r;
        r.raw_headers = {"Content-Type: application/octet-stream"};
        r.body = std::move(p.data);
        return r;
      }
    }
    Reply r;
    r.status = 400;
    r.body = "no part " + field;
    return r;
  };
}

// Waits `d` unless the service stops first; true when the full time passed.
bool HttpsService::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's final value, so true means stopping. Wakeups for newly
  // recorded requests just resume the wait.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpsService::accept_loop() {
  for (;;) {
    pollfd p[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor went through open_fds_ would never be shut down,
    // and joining its thread could hang, so it is closed here instead.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered before its thread starts, and still under mu_, so serve() will find the
    // descriptor when it removes it.
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsService::serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  std::string buf;
  bool keep = SSL_accept(ssl) == 1;
  while (keep) {
    // buf lives outside the loop because it may already hold the start of the next request.
    RecordedRequest req;
    if (!read_request(ssl, buf, req)) break;
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test can see a request whose answer is still
      // delayed or withheld. Only the recorded copy loses its body; the handler gets req intact.
      requests_.push_back(req);
      if (!keep_bodies_) std::string().swap(requests_.back().body);
      // The handler is copied so that it can run without mu_: it may then call back into the
      // service, and a slow one does not stall other connections. It can also run on several
      // connections at once, so state it shares needs its own protection.
      if (auto it = routes_.find({req.method, req.path()}); it != routes_.end()) handler = it->second;
    }
    cv_.notify_all();
    Reply reply;
    if (handler) {
      reply = handler(req);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    if (reply.never_answer) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
      break;
    }
    if (!pause(reply.delay_before_head)) break;
    const uint64_t total = reply.body.size() + reply.filler_bytes;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    // Without a generated length the client finds the end of the body by the connection closing,
    // so this choice also ends the loop after the reply.
    bool has_length = false, closes = !reply.content_length;
    for (const auto& h : reply.raw_headers) {
      head += h + "\r\n";
      const std::string_view name = std::string_view(h).substr(0, h.find(':'));
      if (iequals(name, "content-length")) has_length = true;
    }
    // A length given in the raw headers is left as it stands, even if it differs from what is
    // sent.
    if (reply.content_length && !has_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
    if (closes) head += "Connection: close\r\n";
    head += "\r\n";
    if (!write_all(ssl, head.data(), head.size())) break;
    if (!pause(reply.delay_before_body)) break;
    // The announced length stays the full total even when the body is cut short. With a 10-byte
    // body, 100 filler bytes and a limit of 50, the head says 110; the body sends 10, the filler
    // 40, and the connection then closes.
    const uint64_t limit = reply.close_after_body_bytes.value_or(total);
    uint64_t sent = 0;
    bool ok = true;
    auto send = [&](const char* p, uint64_t n) {
      // sent never passes limit, so the subtraction cannot wrap. After a failed write sent still
      // grows, but ok stays false and nothing more goes out.
      n = std::min<uint64_t>(n, limit - sent);
      if (ok && n > 0) ok = write_all(ssl, p, n);
      sent += n;
    };
    send(reply.body.data(), reply.body.size());
    if (reply.filler_bytes > 0) {
      // One 64 KiB block of repeating letters is reused for the whole filler, so memory use does
      // not grow with its size.
      std::string chunk(1 << 16, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
      uint64_t left = reply.filler_bytes;
      while (ok && left > 0 && sent < limit) {
        const uint64_t n = std::min<uint64_t>(left, chunk.size());
        send(chunk.data(), n);
        left -= n;
      }
    }
    // Setting close_after_body_bytes ends the connection even when the limit is at or above the
    // total.
    if (!ok || reply.close_after_body_bytes || closes) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Removing and closing the descriptor under one lock keeps the destructor from shutting down a
  // number the system has already given to something else.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace brindle::testing
