#pragma once
// toolbox_online_request: admission of one page request (cancel, duplicate
// and concurrency tests, the path allow-list, the body limits), then the
// transfer to the conversion service over HTTPS with libcurl on the calling
// thread, raced against the deadline and the request's cancel marker.
//
// Any status the service answers with is a result; only the fixed texts of
// toolbox_texts.h are failures. Where libcurl cannot be loaded, every request
// fails with "libcurl unavailable: " and the loader's reason. Redirects are
// never followed, TLS is always verified (against the system's roots plus the
// configured extra CA file), and the connection is HTTP/1.1 and belongs to
// this request alone.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/service_config.h"
#include "toolbox/request_id.h"
#include "toolbox/toolbox_state.h"

namespace brindle {

inline constexpr size_t kMaxRequestBodyBase64Chars = 34'952'552;
inline constexpr size_t kMaxRequestBodyBytes = 26'214'400;
inline constexpr size_t kMaxResponseBodyBytes = 67'108'864;

struct NativeOnlineRequest {
  RequestId request_id{};
  std::string path;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::optional<std::string> body_base64;
  std::optional<std::string> password;
};

// Reads the command argument: an object (unknown keys ignored; null is
// absent) or an array of exactly six values in field order. Error: the JSON
// reader's description of the mismatch. Takes the value so that the texts
// (a Base64 body of many MiB) are moved out, never copied.
Result<NativeOnlineRequest> read_native_online_request(Json v);

// A request id argument: a string in one of the accepted UUID forms.
Result<RequestId> read_request_id(const Json& v);

struct NativeOnlineResponse {
  RequestId request_id{};
  uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, byte order
  std::string body_base64;
};

// {"request_id","status","headers","body_base64"} in this order; the body
// text is moved, not copied.
Json online_response_to_json(NativeOnlineResponse&& r);

enum class OnlinePathKind { kHealth, kPrewarm, kConvert };

// Exact, case-sensitive match of the whole path against the allow-list.
std::optional<OnlinePathKind> classify_online_path(std::string_view path);

// A media type the file part may carry: type "/" subtype, optional parameters.
bool is_valid_media_type(std::string_view s);

struct OnlineRequestTimings {
  std::chrono::milliseconds deadline{150'000};
  std::chrono::milliseconds cancel_poll{30};
};

// Takes the request by value: its Base64 text is dropped as soon as it is
// decoded, and the decoded body as soon as it is sent, so a large conversion
// holds as few copies as possible at once.
Result<NativeOnlineResponse> proxy_online_request(ToolboxState& state, const ServiceConfig& service,
                                                  NativeOnlineRequest request,
                                                  const OnlineRequestTimings& timings = {});

}  // namespace brindle
