#include "telemetry/upload.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/https_transfer.h"
#include "telemetry/file_store.h"

namespace brindle::telemetry {

namespace {
// How often a waiting caller looks at its abort flag, and the exchange at
// its stop flag.
constexpr std::chrono::milliseconds kPollInterval{50};
}  // namespace

struct UploadClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  // Read by libcurl for the handle's life (the extra roots' file name).
  ServiceConfig service;
  std::chrono::milliseconds request_timeout{};
  // The exchange's own: set before its thread starts, read by libcurl.
  std::string body;
  bool head_done = false;
  // Raised when the caller stops waiting; the exchange then ends at its next
  // look.
  std::atomic<bool> stop{false};

  std::mutex mu;
  std::condition_variable done_cv;
  bool running = false;          // guarded by mu: an exchange's thread has not finished
  std::optional<long> status;    // guarded by mu: its outcome

  ~Impl() {
    const net::CurlLibrary& lib = net::curl();
    if (multi) lib.multi_cleanup(multi);
    if (easy) lib.easy_cleanup(easy);
    if (headers) lib.slist_free_all(headers);
  }

  long response_code() const {
    long code = 0;
    if (net::curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
  }

  // Called once per header line. The blank line that ends a final (non-1xx)
  // head stops the transfer, since the body is never read.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view line(data, size * n);
    if ((line == "\r\n" || line == "\n") && impl->response_code() >= 200) {
      impl->head_done = true;
      return 0;
    }
    return line.size();
  }

  static size_t on_body(char*, size_t size, size_t n, void*) { return size * n; }

  // On the exchange's own thread. Only the head is awaited.
  void exchange() {
    const net::CurlLibrary& lib = net::curl();
    std::optional<long> got;
    if (lib.multi_add_handle(multi, easy) == CURLM_OK) {
      int left = 1;
      while (left > 0) {
        if (lib.multi_perform(multi, &left) != CURLM_OK) break;
        if (left == 0 || head_done || stop.load()) break;
        lib.multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
      }
      // Waits for a name lookup under way to end, however long that takes.
      lib.multi_remove_handle(multi, easy);
      if (head_done) got = response_code();
    }
    {
      std::lock_guard lock(mu);
      status = got;
      running = false;
    }
    done_cv.notify_all();
  }
};

UploadClient::UploadClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UploadClient::~UploadClient() = default;

std::unique_ptr<UploadClient> UploadClient::create(const UploadConfig& config) {
  if (config.origin.rfind("https://", 0) != 0) return nullptr;
  const net::CurlLibrary& lib = net::curl();
  auto impl = std::make_shared<Impl>();
  impl->easy = net::new_easy().release();
  impl->multi = lib.multi_init();
  if (!impl->easy || !impl->multi) return nullptr;
  impl->url = config.origin + kUploadPath;
  impl->headers = lib.slist_append(nullptr, "Content-Type: application/json");
  if (!impl->headers) return nullptr;
  CURL* h = impl->easy;
  impl->service = ServiceConfig{config.origin, config.ca_file};
  impl->request_timeout = config.request_timeout;
  // HTTPS only, HTTP/1.1, verification on, no redirects, no signals.
  bool ok = net::apply_https_defaults(h, impl->service);
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(lib.easy_setopt(h, CURLOPT_URL, impl->url.c_str()));
  set(lib.easy_setopt(h, CURLOPT_POST, 1L));
  set(lib.easy_setopt(h, CURLOPT_HTTPHEADER, impl->headers));
  set(lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count())));
  set(lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config.request_timeout.count())));
  set(lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header));
  set(lib.easy_setopt(h, CURLOPT_HEADERDATA, impl.get()));
  set(lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body));
  if (!ok) return nullptr;
  return std::unique_ptr<UploadClient>(new UploadClient(std::move(impl)));
}

std::optional<long> UploadClient::post_json(const std::string& body, const std::atomic<bool>* abort) {
  const std::shared_ptr<Impl> m = impl_;
  {
    std::lock_guard lock(m->mu);
    // An exchange given up on still holds the handle.
    if (m->running) return std::nullopt;
    m->running = true;
  }
  const net::CurlLibrary& lib = net::curl();
  m->body = body;
  m->head_done = false;
  m->stop.store(false);
  lib.easy_setopt(m->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m->body.size()));
  lib.easy_setopt(m->easy, CURLOPT_POSTFIELDS, m->body.data());
  const auto limit = std::chrono::steady_clock::now() + m->request_timeout;
  try {
    std::thread([m] { m->exchange(); }).detach();
  } catch (...) {  // the system refused another thread
    std::lock_guard lock(m->mu);
    m->running = false;
    return std::nullopt;
  }
  std::unique_lock lock(m->mu);
  while (m->running) {
    if ((abort != nullptr && abort->load()) || std::chrono::steady_clock::now() >= limit) {
      m->stop.store(true);
      return std::nullopt;
    }
    m->done_cv.wait_for(lock, kPollInterval);
  }
  return m->status;
}

std::string upload_body(const std::vector<Event>& events) {
  // A generic JSON document: every object's keys in byte order.
  std::string out;
  out.reserve(events.size() * 330 + 32);
  out += "{\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out.push_back(',');
    event_to_json(out, events[i], KeyOrder::kSorted);
  }
  out += "],\"schema\":1}";
  return out;
}

UploadOutcome classify_status(std::optional<long> status) {
  if (!status) return UploadOutcome::kRetry;
  if (*status == 204) return UploadOutcome::kDelivered;
  if (*status == 429 || (*status >= 500 && *status <= 599)) return UploadOutcome::kRetry;
  return UploadOutcome::kRejected;
}

UploadOutcome post_events(UploadClient& client, const std::vector<Event>& events, const std::atomic<bool>* abort) {
  return classify_status(client.post_json(upload_body(events), abort));
}

UploadOutcome flush_batch(std::vector<Event> batch, UploadClient& client, WorkerState& w,
                          const std::atomic<bool>* abort) {
  if (batch.empty()) return UploadOutcome::kDelivered;
  auto prefs = read_prefs(w.base_dir);
  if (!prefs || !*prefs || !(*prefs)->enabled) return UploadOutcome::kRetry;
  const uint64_t limit = (*prefs)->discard_before_ms;
  if (Status st = prune_queue(w, limit); !st) return UploadOutcome::kRetry;
  std::erase_if(batch, [limit](const Event& e) { return e.ts <= limit; });
  if (batch.empty()) return UploadOutcome::kDelivered;
  const UploadOutcome outcome = post_events(client, batch, abort);
  if (outcome != UploadOutcome::kRetry) (void)remove_sent_events(w, collect_event_ids(batch));
  return outcome;
}

}  // namespace brindle::telemetry
