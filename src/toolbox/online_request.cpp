#include "toolbox/online_request.h"

#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/json_expect.h"
#include "common/base64.h"
#include "common/fill_text.h"
#include "net/https_transfer.h"
#include "toolbox/toolbox_texts.h"

namespace brindle {

namespace t = toolbox_text;

namespace {

constexpr std::array<std::string_view, 10> kTools = {"ocr",        "word",       "excel",      "pptpdf",
                                                     "wordpdf",    "excelpdf",   "repairpdf",  "encryptpdf",
                                                     "decryptpdf", "extractimages"};

// Moves the text out of `v`; the reader owns the argument.
Result<std::string> take_text(Json& v) {
  if (!v.is_string()) return err(ErrorCode::kInvalidArgument, json_invalid_type(v, "a string"));
  return std::move(v.get_ref<std::string&>());
}

Result<std::optional<std::string>> take_optional_text(Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto s = take_text(*v);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(*s));
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

size_t token_length(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  return n;
}

}  // namespace

Result<RequestId> read_request_id(const Json& v) {
  if (!v.is_string()) return err(ErrorCode::kInvalidArgument, json_invalid_type(v, "a string"));
  auto id = parse_request_id(v.get_ref<const std::string&>());
  if (!id) return err(ErrorCode::kInvalidArgument, json_invalid_value(v, "a UUID"));
  return *id;
}

Result<NativeOnlineRequest> read_native_online_request(Json v) {
  static constexpr const char* kKeys[] = {"request_id", "path", "filename", "mime", "body_base64", "password"};
  std::array<Json*, 6> field{};
  if (v.is_object()) {
    for (size_t i = 0; i < 6; ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end()) field[i] = &*it;
    }
    for (size_t i = 0; i < 2; ++i)
      if (field[i] == nullptr) return err(ErrorCode::kInvalidArgument, std::string("missing field `") + kKeys[i] + "`");
  } else if (v.is_array()) {
    if (v.size() != 6)
      return err(ErrorCode::kInvalidArgument,
                 "invalid length " + std::to_string(v.size()) + ", expected struct NativeOnlineRequest with 6 elements");
    for (size_t i = 0; i < 6; ++i) field[i] = &v[i];
  } else {
    return err(ErrorCode::kInvalidArgument, json_invalid_type(v, "struct NativeOnlineRequest"));
  }
  NativeOnlineRequest r;
  auto id = read_request_id(*field[0]);
  if (!id) return std::move(id).take_error();
  r.request_id = *id;
  auto path = take_text(*field[1]);
  if (!path) return std::move(path).take_error();
  r.path = std::move(*path);
  std::optional<std::string>* opt[] = {&r.filename, &r.mime, &r.body_base64, &r.password};
  for (size_t i = 0; i < 4; ++i) {
    auto o = take_optional_text(field[i + 2]);
    if (!o) return std::move(o).take_error();
    *opt[i] = std::move(*o);
  }
  return r;
}

Json online_response_to_json(NativeOnlineResponse&& r) {
  Json j = Json::object();
  j["request_id"] = format_request_id(r.request_id);
  j["status"] = r.status;
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  j["headers"] = std::move(headers);
  j["body_base64"] = std::move(r.body_base64);
  return j;
}

std::optional<OnlinePathKind> classify_online_path(std::string_view path) {
  if (path == "/api/health") return OnlinePathKind::kHealth;
  if (path == "/api/prewarm") return OnlinePathKind::kPrewarm;
  constexpr std::string_view kConvert = "/api/convert/";
  if (path.substr(0, kConvert.size()) == kConvert) {
    const std::string_view tool = path.substr(kConvert.size());
    for (auto name : kTools)
      if (tool == name) return OnlinePathKind::kConvert;
  }
  return std::nullopt;
}

bool is_valid_media_type(std::string_view s) {
  const size_t type = token_length(s);
  if (type == 0 || type >= s.size() || s[type] != '/') return false;
  const size_t sub = token_length(s.substr(type + 1));
  if (sub == 0) return false;
  std::string_view rest = s.substr(type + 1 + sub);
  // Parameters: "; name=value" pairs; a header line break can never pass.
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  return i == rest.size() || rest[i] == ';';
}

namespace {

// What the transfer collects, filled by libcurl's callbacks on this thread.
struct Collected {
  std::map<std::string, std::string> headers;
  bool head_done = false;
  std::string body;
  bool reserved = false;
  bool too_large = false;
};

// One header line as libcurl delivers it, raw. A status line starts a new
// head (after a 1xx answer); the empty line ends it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.remove_suffix(2);
  else if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    c->headers.clear();
    c->reserved = false;
    c->head_done = false;
    return len;
  }
  if (line.empty()) {
    c->head_done = true;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return len;  // this value is skipped
  }
  std::string name(line.substr(0, colon));
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  if (name == "content-length" && !c->reserved) {
    c->reserved = true;
    // Only a capacity hint, never a limit: the body is measured as it comes.
    const unsigned long long declared = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (declared > 0 && declared <= kMaxResponseBodyBytes) c->body.reserve(declared);
  }
  c->headers[std::move(name)] = std::string(value);
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t len = size * n;
  if (c->body.size() + len > kMaxResponseBodyBytes) {
    c->too_large = true;
    return 0;  // stops the transfer at once
  }
  c->body.append(data, len);
  return len;
}

// Feeds the file part from the decoded body without copying it.
struct PartReader {
  const std::string* data;
  size_t pos = 0;
};

size_t read_part(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<PartReader*>(user);
  const size_t len = std::min(size * n, r->data->size() - r->pos);
  std::memcpy(buf, r->data->data() + r->pos, len);
  r->pos += len;
  return len;
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->data->size()) return CURL_SEEKFUNC_FAIL;
  r->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { net::curl().mime_free(m); }
};

// One transfer and everything libcurl reads or writes while it runs; it never
// moves once made. Members go in reverse order: the multi handle, then the
// easy handle, then what the easy handle pointed to.
struct Transfer {
  std::optional<std::string> body;  // the decoded request body the form reads
  PartReader reader{nullptr, 0};
  Collected got;
  net::Slist fields;
  std::unique_ptr<curl_mime, MimeDeleter> form;
  net::EasyHandle easy;
  net::MultiHandle multi;
};

// Sets up `x` for the request: HTTPS only, HTTP/1.1, verification on,
// redirects not followed, the body as a form's file part for a conversion;
// the easy handle is then in the multi handle. Errors: libcurl unavailable
// (with the loader's reason), missing body, internal error.
Status make_transfer(Transfer& x, const ServiceConfig& service, const NativeOnlineRequest& req, OnlinePathKind kind,
                     const std::string& url) {
  const net::CurlLibrary& lib = net::curl();
  if (!lib.loaded()) return err(ErrorCode::kUnsupported, fill_text(t::kLibcurlUnavailable, lib.error()));
  x.easy = net::new_easy();
  x.multi.reset(lib.multi_init());
  if (!x.easy || !x.multi) return err(ErrorCode::kGeneric, t::kInternalError);
  CURL* h = x.easy.get();
  bool setup_ok = net::apply_https_defaults(h, service);
  setup_ok &= lib.easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  setup_ok &= lib.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  // Larger buffers: fewer trips through the race loop for bodies of many MiB.
  setup_ok &= lib.easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  setup_ok &= lib.easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024) == CURLE_OK;
  // libcurl's default Accept: */* is the one field the service sees besides
  // what the body needs. No compressed transfer is asked for.
  setup_ok &= lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  setup_ok &= lib.easy_setopt(h, CURLOPT_HEADERDATA, &x.got) == CURLE_OK;
  setup_ok &= lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  setup_ok &= lib.easy_setopt(h, CURLOPT_WRITEDATA, &x.got) == CURLE_OK;
  // Suppress libcurl's "Expect: 100-continue" and, for the empty POST, its
  // invented form content type.
  x.fields.reset(lib.slist_append(nullptr, "Expect:"));

  switch (kind) {
    case OnlinePathKind::kHealth:
      setup_ok &= lib.easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      break;
    case OnlinePathKind::kPrewarm:
      x.fields.reset(lib.slist_append(x.fields.release(), "Content-Type:"));
      setup_ok &= lib.easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
      setup_ok &= lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK;
      setup_ok &= lib.easy_setopt(h, CURLOPT_POSTFIELDS, "") == CURLE_OK;
      break;
    case OnlinePathKind::kConvert: {
      if (!x.body) return err(ErrorCode::kInvalidArgument, t::kMissingBody);
      const std::string filename = req.filename.value_or("input");
      const std::string mime = req.mime.value_or("application/octet-stream");
      if (!is_valid_media_type(mime)) return err(ErrorCode::kGeneric, t::kInternalError);
      x.form.reset(lib.mime_init(h));
      if (!x.form) return err(ErrorCode::kGeneric, t::kInternalError);
      curl_mimepart* file = lib.mime_addpart(x.form.get());
      x.reader.data = &*x.body;
      // The type is always set: libcurl would otherwise guess one from the name.
      bool part_ok = file != nullptr && lib.mime_name(file, "file") == CURLE_OK &&
                     lib.mime_data_cb(file, static_cast<curl_off_t>(x.body->size()), read_part, seek_part, nullptr,
                                      &x.reader) == CURLE_OK &&
                     lib.mime_filename(file, filename.c_str()) == CURLE_OK &&
                     lib.mime_type(file, mime.c_str()) == CURLE_OK;
      if (part_ok && req.password) {
        curl_mimepart* pw = lib.mime_addpart(x.form.get());
        part_ok = pw != nullptr && lib.mime_name(pw, "password") == CURLE_OK &&
                  lib.mime_data(pw, req.password->data(), req.password->size()) == CURLE_OK;
      }
      if (!part_ok) return err(ErrorCode::kGeneric, t::kInternalError);
      setup_ok &= lib.easy_setopt(h, CURLOPT_MIMEPOST, x.form.get()) == CURLE_OK;
      break;
    }
  }
  setup_ok &= lib.easy_setopt(h, CURLOPT_HTTPHEADER, x.fields.get()) == CURLE_OK;
  if (!setup_ok || !x.fields) return err(ErrorCode::kGeneric, t::kInternalError);
  if (lib.multi_add_handle(x.multi.get(), h) != CURLM_OK) return err(ErrorCode::kGeneric, t::kInternalError);
  return ok_status();
}

// Runs the transfer until it ends, the deadline passes or the request is
// cancelled, looking at both at least every `poll` while waiting on the
// network; the easy handle has left the multi handle on return. Gives the
// HTTP status; errors: cancelled, deadline exceeded, network error, response
// too large.
Result<long> race_transfer(Transfer& x, ToolboxState& state, const RequestId& id,
                           ToolboxState::Clock::time_point deadline, std::chrono::milliseconds poll) {
  const net::CurlLibrary& lib = net::curl();
  CURL* h = x.easy.get();
  struct Removal {
    const Transfer& x;
    ~Removal() { net::curl().multi_remove_handle(x.multi.get(), x.easy.get()); }
  } removal{x};
  CURLcode outcome = CURLE_OK;
  for (;;) {
    if (state.is_cancelled(id)) return err(ErrorCode::kCancelled, t::kRequestCancelled);
    const auto now = ToolboxState::Clock::now();
    if (now >= deadline) return err(ErrorCode::kTimedOut, t::kDeadlineExceeded);
    int running = 0;
    if (lib.multi_perform(x.multi.get(), &running) != CURLM_OK) return err(ErrorCode::kNetwork, t::kNetworkError);
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = lib.multi_info_read(x.multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        outcome = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), std::min(left, poll));
    lib.multi_poll(x.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (x.got.too_large) return err(ErrorCode::kTooLarge, t::kResponseTooLarge);
  if (outcome != CURLE_OK) return err(ErrorCode::kNetwork, t::kNetworkError);
  long status = 0;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<NativeOnlineResponse> proxy_online_request(ToolboxState& state, const ServiceConfig& service,
                                                  NativeOnlineRequest req,
                                                  const OnlineRequestTimings& timings) {
  using Clock = ToolboxState::Clock;
  const auto deadline = Clock::now() + timings.deadline;
  const RequestId& id = req.request_id;
  auto fail = [](ErrorCode code, const char* text) { return err(code, text); };

  // Admission. The guard and the slot are released in reverse order of
  // declaration: the in-flight slot first, then the active id.
  if (state.is_cancelled(id)) return fail(ErrorCode::kCancelled, t::kRequestCancelled);
  auto guard = state.register_active(id);
  if (!guard) return fail(ErrorCode::kAlreadyExists, t::kDuplicateRequestId);
  auto slot = state.take_in_flight_slot();
  if (!slot) return fail(ErrorCode::kBusy, t::kTooManyConcurrent);
  if (state.is_cancelled(id)) return fail(ErrorCode::kCancelled, t::kRequestCancelled);
  const auto kind = classify_online_path(req.path);
  if (!kind) return fail(ErrorCode::kInvalidArgument, t::kPathNotAllowed);

  auto transfer = std::make_unique<Transfer>();
  if (req.body_base64 && !req.body_base64->empty()) {
    if (req.body_base64->size() > kMaxRequestBodyBase64Chars) return fail(ErrorCode::kTooLarge, t::kBodyTooLarge);
    // Decoded here, on the command's own thread, which is already off the
    // dispatcher's answering path; neither deadline nor markers are looked at.
    transfer->body = decode_base64_strict(*req.body_base64);
    req.body_base64.reset();
    if (!transfer->body) return fail(ErrorCode::kInvalidArgument, t::kInvalidBase64Body);
    if (transfer->body->size() > kMaxRequestBodyBytes) return fail(ErrorCode::kTooLarge, t::kBodyTooLarge);
  }

  const std::string url = service.origin + req.path;
  if (state.is_cancelled(id)) return fail(ErrorCode::kCancelled, t::kRequestCancelled);
  if (Status made = make_transfer(*transfer, service, req, *kind, url); !made) return std::move(made).take_error();
  Result<long> status = race_transfer(*transfer, state, id, deadline, timings.cancel_poll);
  if (!status) return std::move(status).take_error();

  NativeOnlineResponse out;
  out.request_id = id;
  out.status = static_cast<uint16_t>(*status);
  out.headers = std::move(transfer->got.headers);
  std::string answer = std::move(transfer->got.body);
  transfer.reset();  // the handles and the request body go before the answer is encoded
  out.body_base64 = encode_base64(answer);
  std::string().swap(answer);

  if (state.is_cancelled(id)) return fail(ErrorCode::kCancelled, t::kRequestCancelled);
  if (Clock::now() >= deadline) return fail(ErrorCode::kTimedOut, t::kDeadlineExceeded);
  return out;
}

}  // namespace brindle
