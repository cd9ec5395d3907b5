/*
 * Runs one HTTPS GET per call through libcurl and delivers the body to memory or to an unnamed,
 * hashed file. Both entry points fill a Sink and call perform, which registers the callbacks and
 * blocks until the transfer ends. The callbacks share that Sink: the head sets the declared
 * length, the body is measured against the limits before it is passed on, and cancellation is
 * polled. Flags left in the Sink say why a callback stopped the transfer, so perform reads them
 * before libcurl's own result code.
 */
#include "updater/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "net/https_transfer.h"
#include "platform/file_util.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

struct Sink {
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  std::optional<uint64_t> declared;
  bool too_large = false;
  bool longer_than_declared = false;
  bool write_failed = false;
  int write_errno = 0;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  const char* cancelled_text = kDownloadCancelled;
  CURL* easy = nullptr;
  // One of these receives the bytes.
  std::string* memory = nullptr;
  int fd = -1;
  Blake2b512* hasher = nullptr;
  const DownloadCallbacks* callbacks = nullptr;
  bool started_sent = false;
};

// Both limits are tested before anything is stored, so a refused chunk is neither written, hashed
// nor reported. With max_bytes 100 and 90 received, a chunk of 10 is taken and one of 11 ends the
// transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  // Sent at the first body chunk, not from the head, because only then is `declared` known to
  // belong to the final response and not to a redirect.
  if (s->callbacks != nullptr && !s->started_sent) {
    s->started_sent = true;
    if (s->callbacks->started) s->callbacks->started(s->declared);
  }
  if (s->received + len > s->max_bytes) {
    s->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (s->declared && s->received + len > *s->declared) {
    s->longer_than_declared = true;
    return CURL_WRITEFUNC_ERROR;
  }
  s->received += len;
  if (s->memory != nullptr) s->memory->append(data, len);
  if (s->fd >= 0) {
    if (const int e = write_all(s->fd, data, len); e != 0) {
      s->write_failed = true;
      s->write_errno = e;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (s->hasher != nullptr) s->hasher->update(std::string_view(data, len));
  if (s->callbacks != nullptr && s->callbacks->chunk) s->callbacks->chunk(len);
  return len;
}

// libcurl calls this about once a second even when no data flows, so a stalled transfer can be
// cancelled too. A nonzero return makes it abort.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (s->cancel != nullptr && s->cancel->load()) {
    s->cancelled = true;
    return 1;
  }
  return 0;
}

// Reads the declared length from the head, so an oversized download is
// refused before its body. Each response declares its own length: at the end
// of a head that another response follows (an interim answer, a redirect),
// the length read is forgotten.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    net::curl().easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    // A 302 with a length of 154 must not leave 154 behind: the body of the 200 that follows would
    // be cut off as longer than declared.
    if (status < 200 || (status >= 300 && status < 400)) s->declared.reset();
    return size * n;
  }
  constexpr std::string_view kField = "content-length:";
  if (line.size() > kField.size()) {
    std::string lower(line.substr(0, kField.size()));
    // Field names are case-insensitive, and HTTP/2 sends them in lower case. The cast matters
    // because tolower is undefined for a negative char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kField) {
      uint64_t v = 0;
      bool any = false;
      for (char c : line.substr(kField.size())) {
        if (c >= '0' && c <= '9') {
          // Tested before the multiplication, so that v * 10 + 9 still fits in 64 bits. Returning
          // less than the line's length makes libcurl abort the transfer.
          if (v > (UINT64_MAX - 9) / 10) return 0;
          v = v * 10 + static_cast<uint64_t>(c - '0');
          any = true;
        }
      }
      s->declared = any ? std::optional<uint64_t>(v) : std::nullopt;
      if (any && v > s->max_bytes) {
        s->too_large = true;
        return 0;
      }
    }
  }
  return size * n;
}

// Why no easy handle could be made: libcurl could not be loaded (its own
// text), or it refused to make one.
std::string no_easy_handle_reason() {
  const net::CurlLibrary& lib = net::curl();
  return lib.loaded() ? "libcurl unavailable" : lib.error();
}

// `time_limit` bounds the whole transfer; zero: only a stall ends it.
Result<long> perform(CURL* h, Sink& sink, const ServiceConfig& service, const std::string& url, bool follow,
                     std::chrono::milliseconds time_limit) {
  const net::CurlLibrary& lib = net::curl();
  // on_header needs the handle to ask for the status of the head it has just read.
  sink.easy = h;
  bool ok = net::apply_https_defaults(h, service);
  ok &= lib.easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (follow) {
    ok &= lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok &= lib.easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  }
  ok &= lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L) == CURLE_OK;
  // A stalled transfer ends: under 1 byte/s for 60 s.
  ok &= lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK;
  if (time_limit.count() > 0)
    ok &= lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count())) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_HEADERDATA, &sink) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
  ok &= lib.easy_setopt(h, CURLOPT_XFERINFODATA, &sink) == CURLE_OK;
  // libcurl's progress meter is off by default, and on_progress would then not be called at all.
  ok &= lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  // Every option result is folded into `ok`, so one refusal stops the request before anything is
  // sent, rather than running it without a limit or a callback.
  if (!ok) return err(ErrorCode::kGeneric, fill_text(kFetchFailed, "libcurl refused an option"));
  const CURLcode rc = lib.easy_perform(h);
  // A stop by one of our callbacks reaches `rc` only as a general write or abort error. The flags
  // must therefore be read first, or a cancelled or oversized transfer would be reported as a
  // network failure.
  if (sink.cancelled) return err(ErrorCode::kCancelled, sink.cancelled_text);
  if (sink.too_large) return err(ErrorCode::kTooLarge, fill_text(kDownloadTooLarge, std::to_string(sink.max_bytes)));
  if (sink.longer_than_declared) return err(ErrorCode::kCorrupt, kDownloadLongerThanDeclared);
  // A full disk or a file size limit counts as too large; other write errors are kIo.
  if (sink.write_failed)
    return err(sink.write_errno == ENOSPC || sink.write_errno == EFBIG ? ErrorCode::kTooLarge : ErrorCode::kIo,
               fill_text(kUpdateFolderFailed, os_error_text(sink.write_errno)));
  long status = 0;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK)
    return err(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimedOut : ErrorCode::kNetwork,
               fill_text(kFetchFailed, lib.easy_strerror(rc)));
  // Only the final status is judged, after the transfer, so `started` and `chunk` can already have
  // run for a response refused here. Other success codes, such as 206 for partial content, are
  // errors too.
  if (status != 200) return err(ErrorCode::kNetwork, fill_text(kFetchStatus, std::to_string(status)));
  return status;
}

}  // namespace

Result<std::string> fetch_small(const ServiceConfig& service, const std::string& url, uint64_t max_bytes,
                                std::chrono::milliseconds time_limit, const std::atomic<bool>* cancel) {
  auto easy = net::new_easy();
  if (!easy) return err(ErrorCode::kGeneric, fill_text(kFetchFailed, no_easy_handle_reason()));
  std::string body;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.cancel = cancel;
  sink.cancelled_text = kCheckCancelled;
  sink.memory = &body;
  if (auto r = perform(easy.get(), sink, service, url, /*follow=*/false, time_limit); !r)
    return std::move(r).take_error();
  return body;
}

Result<Downloaded> download_to_temp(const ServiceConfig& service, const std::string& url,
                                    const std::string& update_dir, uint64_t max_bytes,
                                    const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel) {
  std::error_code ec;
  std::filesystem::create_directories(update_dir, ec);
  if (!ec) ::chmod(update_dir.c_str(), 0700);
  // The file has no name, so each early return below discards it just by closing the descriptor.
  // It is opened for reading as well because the caller gets this same descriptor.
  UniqueFd file(::open(update_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return err(ErrorCode::kIo, fill_text(kUpdateFolderFailed, os_error_text(errno)));
  auto easy = net::new_easy();
  if (!easy) return err(ErrorCode::kGeneric, fill_text(kFetchFailed, no_easy_handle_reason()));
  Blake2b512 hasher;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.cancel = cancel;
  sink.fd = file.get();
  sink.hasher = &hasher;
  sink.callbacks = &callbacks;
  if (auto r = perform(easy.get(), sink, service, url, /*follow=*/true, std::chrono::milliseconds(0)); !r)
    return std::move(r).take_error();
  // Longer bodies were stopped in on_body, so this catches short ones, such as 990 bytes of a
  // declared 1000. Without a declared length there is nothing to compare.
  if (sink.declared && sink.received != *sink.declared)
    return err(ErrorCode::kNetwork, fill_text(kFetchFailed, "the transfer ended early"));
  // An empty body may never reach on_body. Sending `started` here keeps it ahead of `finished` for
  // a zero-length download as well.
  if (callbacks.started && !sink.started_sent) callbacks.started(sink.declared);
  if (callbacks.finished) callbacks.finished();
  // Writing left the offset at the end, and the caller expects to read from the start. This can
  // still fail after `finished` has run, so that callback alone does not mean success.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return err(ErrorCode::kIo, fill_text(kUpdateFolderFailed, os_error_text(errno)));
  Downloaded d;
  d.file = std::move(file);
  d.size = sink.received;
  d.digest = hasher.finish();
  return d;
}

}  // namespace brindle::updater
