// toolbox_online_request against the test service over real TLS on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "support/https_service/https_service.h"
#include "common/base64.h"
#include "toolbox/online_request.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;

using testing::HttpsService;
using testing::multipart_parts;
using testing::Reply;

// Sends requests through proxy_online_request to a TLS service in the same process and checks both
// ends: the response or error text the caller gets, and the requests the service recorded. A test
// sets its routes first, then runs requests that share the fixture's ToolboxState, which holds
// running requests and cancel markers. An unchanged request count shows that a refusal happened
// before anything was sent. Requests meant to hang run on their own threads, and the test waits
// for their arrival before it cancels them or tries to exceed the limit.
Reply reply(int status, std::string body, std::vector<std::string> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.raw_headers = std::move(headers);
  return r;
}

// GoogleTest builds a new fixture for each test, so routes, recorded requests and cancel markers
// do not carry over.
class OnlineRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from these variables; one set on the machine would draw the loopback
    // traffic away from the test service.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
    service_ = ServiceConfig{svc_.origin(), svc_.ca_file()};
  }

  // The number goes into the last of the id's 16 bytes, so 1 reads as
  // 00000000-0000-0000-0000-000000000001. Requests that overlap need different numbers, or the
  // later one is refused as a duplicate.
  NativeOnlineRequest request(const std::string& path, int n = 1) {
    NativeOnlineRequest r;
    r.request_id[15] = static_cast<uint8_t>(n);
    r.path = path;
    return r;
  }

  // The result is either a response with any HTTP status, a 302 included, or an error text; tests
  // must check which before reading the response.
  Result<NativeOnlineResponse> run(const NativeOnlineRequest& r, OnlineRequestTimings t = {}) {
    return proxy_online_request(state_, service_, r, t);
  }

  HttpsService svc_;
  ServiceConfig service_;
  // Shared by the requests of one test: the concurrency limit, duplicate ids and cancel markers
  // have meaning only within one state.
  ToolboxState state_;
};

TEST_F(OnlineRequestTest, ConvertSendsTheMultipartFormAndEchoesTheBody) {
  svc_.route("POST", "/api/convert/ocr", HttpsService::echo_part("file"));
  auto r = request("/api/convert/ocr");
  // The explicit length keeps the bytes after the NUL, which the constructor from a C string would
  // cut off. The line break and dashes resemble a multipart delimiter and must still arrive as
  // data.
  const std::string bytes("%PDF\0\r\n--boundary-like\xff", 22);
  r.body_base64 = encode_base64(bytes);
  r.filename = "scan.pdf";
  r.mime = "application/pdf";
  // An empty password is still a password: it is sent as a part with no data, unlike an unset one,
  // which adds no part.
  r.password = "";
  auto resp = run(r);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(decode_base64_strict(resp->body_base64), bytes);
  const Json j = online_response_to_json(NativeOnlineResponse(*resp));
  // The first 65 characters end right after the status: 15 up to the id, 36 for the id, 2 to close
  // it, 9 for the status key and 3 for 200. This pins the order of the first two keys.
  EXPECT_EQ(j.dump().substr(0, 65), R"({"request_id":"00000000-0000-0000-0000-000000000001","status":200)");

  const auto sent = svc_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/convert/ocr");
  EXPECT_EQ(sent.header("accept"), "*/*");
  // libcurl can add "Expect: 100-continue" to a larger body and then wait for the server's answer,
  // so the header has to be suppressed.
  EXPECT_FALSE(sent.header("expect"));
  // With no encoding offered, the server has no reason to compress, and the body reaches the
  // caller as the service wrote it.
  EXPECT_FALSE(sent.header("accept-encoding"));
  EXPECT_EQ(sent.header("content-length"), std::to_string(sent.body.size()));
  const auto parts = multipart_parts(sent);
  // The order matters as well: the file part comes before the password.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "scan.pdf");
  EXPECT_EQ(parts[0].content_type, "application/pdf");
  EXPECT_EQ(parts[1].name, "password");
  EXPECT_EQ(parts[1].data, "");
}

TEST_F(OnlineRequestTest, FilePartDefaultsAndNoPasswordField) {
  svc_.route("POST", "/api/convert/word", HttpsService::echo_part("file"));
  auto r = request("/api/convert/word");
  r.body_base64 = encode_base64("x");
  ASSERT_TRUE(run(r));
  auto parts = multipart_parts(svc_.requests().at(0));
  ASSERT_EQ(parts.size(), 1u);
  // The service gets a file name and a type even when the caller gave neither.
  EXPECT_EQ(parts[0].filename, "input");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");

  // A name like this would make a client guess a type; the given one wins.
  r.filename = "photo.png";
  r.mime = "application/x-custom";
  ASSERT_TRUE(run(r));
  parts = multipart_parts(svc_.requests().at(1));
  EXPECT_EQ(parts[0].content_type, "application/x-custom");
  EXPECT_EQ(parts[0].filename, "photo.png");
}

TEST_F(OnlineRequestTest, HealthIsAGetAndPrewarmAnEmptyPost) {
  svc_.route("GET", "/api/health", reply(200, R"({"ok":true})", {"Content-Type: application/json"}));
  svc_.route("POST", "/api/prewarm", reply(204, ""));
  auto h = request("/api/health");
  h.filename = "ignored";
  h.password = "ignored";
  // A body given to the GET is checked as base64 though it is not sent; the refusal cases below
  // include a malformed one for this path.
  h.body_base64 = encode_base64("decoded but not sent");
  auto health = run(h);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(decode_base64_strict(health->body_base64), R"({"ok":true})");
  auto prewarm = run(request("/api/prewarm"));
  ASSERT_TRUE(prewarm) << prewarm.error();
  EXPECT_EQ(prewarm->status, 204);
  EXPECT_EQ(prewarm->body_base64, "");

  const auto reqs = svc_.requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].header("content-type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].header("content-type"));
  EXPECT_FALSE(reqs[1].header("expect"));
  // An empty POST may leave the length out or declare 0; both mean no body.
  EXPECT_EQ(reqs[1].header("content-length").value_or("0"), "0");
}

TEST_F(OnlineRequestTest, HeaderFieldsLowerCasedLastValidValueKept) {
  Reply reply;
  reply.status = 302;
  // A value with a byte above 0x7f or a control character other than tab is dropped by itself, not
  // the whole response. For X-Mixed the later value is invalid, so the earlier "good" stays, while
  // the two valid cookies leave the last, "b=2".
  reply.raw_headers = {"Location: https://elsewhere.invalid/x", "Set-Cookie: a=1", "Set-Cookie: b=2",
                       "X-Upper-Case: Yes", "X-High: caf\xc3\xa9", "X-Ctl: a\x01z", "X-Tab: a\tb",
                       "X-Mixed: good", "X-Mixed: bad\x80", "X-Empty:"};
  svc_.route("GET", "/api/health", reply);
  auto resp = run(request("/api/health"));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(svc_.request_count(), 1u);  // not followed
  const auto& h = resp->headers;
  EXPECT_EQ(h.at("location"), "https://elsewhere.invalid/x");
  EXPECT_EQ(h.at("set-cookie"), "b=2");
  EXPECT_EQ(h.at("x-upper-case"), "Yes");
  EXPECT_FALSE(h.count("x-high"));
  EXPECT_FALSE(h.count("x-ctl"));
  EXPECT_EQ(h.at("x-tab"), "a\tb");
  EXPECT_EQ(h.at("x-mixed"), "good");
  // An empty value is valid and stays distinct from a header that is absent.
  EXPECT_EQ(h.at("x-empty"), "");
  // Names in byte order in the JSON form.
  const std::string json = online_response_to_json(NativeOnlineResponse(*resp)).dump();
  // The service adds the length header after the raw ones or before them; sorted by name,
  // "content-length" precedes "location" in either case.
  EXPECT_LT(json.find("\"content-length\""), json.find("\"location\""));
}

TEST_F(OnlineRequestTest, ResponseLimitIsEnforcedWhileReceiving) {
  Reply exact;
  exact.filler_bytes = kMaxResponseBodyBytes;
  svc_.route("GET", "/api/health", exact);
  auto ok = run(request("/api/health"));
  ASSERT_TRUE(ok) << ok.error();
  // Base64 makes four characters from each group of three bytes, the last group padded. A body of
  // 64 MiB, 67,108,864 bytes, needs 22,369,622 groups, which is 89,478,488 characters.
  EXPECT_EQ(ok->body_base64.size(), 89'478'488u);

  // One byte more, with its length declared and with none: refused while
  // receiving either way.
  for (bool declared : {true, false}) {
    Reply over;
    over.filler_bytes = kMaxResponseBodyBytes + 1;
    // With no declared length nothing can be refused from the headers, so the client has to count
    // the bytes as they arrive.
    over.content_length = declared;
    svc_.route("POST", "/api/prewarm", over);
    auto r = run(request("/api/prewarm"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response too large");
  }
}

TEST_F(OnlineRequestTest, TransportFailuresAndUntrustedCertificates) {
  // The connection closes after 10 of 100 bytes. The part received is thrown away and the caller
  // gets an error, not a short body.
  Reply cut;
  cut.filler_bytes = 100;
  cut.close_after_body_bytes = 10;
  svc_.route("GET", "/api/health", cut);
  auto r = run(request("/api/health"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "network error");

  HttpsService other;  // its CA is not trusted by this client
  other.route("GET", "/api/health", Reply{});
  auto untrusted = proxy_online_request(state_, ServiceConfig{other.origin(), svc_.ca_file()}, request("/api/health"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "network error");
  // The handshake fails first, so not even the path or headers reach a server whose certificate
  // does not verify.
  EXPECT_EQ(other.request_count(), 0u);
  // Without the extra CA file only the system's roots count.
  untrusted = proxy_online_request(state_, ServiceConfig{other.origin(), ""}, request("/api/health"));
  EXPECT_FALSE(untrusted);
  EXPECT_EQ(other.request_count(), 0u);

  // The roots are parsed once per process and file: a CA trusted for one
  // setting (and parsed already) is still not trusted by another.
  svc_.route("GET", "/api/health", Reply{});
  ASSERT_TRUE(run(request("/api/health")));
  // Counted after a success with the right CA, so that its roots are already parsed when the
  // settings below are tried.
  const size_t seen = svc_.request_count();
  for (const std::string& ca : {std::string(), other.ca_file()}) {
    auto r = proxy_online_request(state_, ServiceConfig{svc_.origin(), ca}, request("/api/health"));
    ASSERT_FALSE(r) << ca;
    EXPECT_EQ(r.error(), "network error");
  }
  // A roots file that cannot be read fails the connection, as libcurl's own
  // loading would.
  auto missing = proxy_online_request(state_, ServiceConfig{svc_.origin(), svc_.ca_file() + ".missing"},
                                      request("/api/health"));
  EXPECT_EQ(missing.error(), "network error");
  EXPECT_EQ(svc_.request_count(), seen);
  // The right setting still works after the failures: they leave nothing behind that blocks it.
  EXPECT_TRUE(run(request("/api/health")));
}

TEST_F(OnlineRequestTest, DeadlineAndCancelEndASilentServer) {
  using Clock = std::chrono::steady_clock;
  Reply silent;
  silent.never_answer = true;
  svc_.route("GET", "/api/health", silent);
  const auto start = Clock::now();
  // The first value is the deadline for the whole request, 300 ms here.
  auto r = run(request("/api/health"), OnlineRequestTimings{300ms, 30ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "deadline exceeded");
  // Just the lower bound is checked; an upper one would fail on a loaded machine.
  EXPECT_GE(Clock::now() - start, 300ms) << "ended before its deadline";

  // A slow answer: the head comes at once, the body only after a minute. A
  // cancel while it is awaited ends the request long before that.
  constexpr auto kBodyDelay = 60s;
  Reply slow_body;
  slow_body.filler_bytes = 10;
  slow_body.delay_before_body = kBodyDelay;
  // The service's thread still runs the handler after it has said the request
  // arrived, while this test may already have ended: it owns what it uses.
  auto arrived = std::make_shared<std::promise<void>>();
  // The future is taken before the route exists, so the arrival cannot be missed. A promise can be
  // set once, so this route serves a single request.
  auto arrival = arrived->get_future();
  svc_.route("POST", "/api/prewarm", [arrived, slow_body](const testing::RecordedRequest&) {
    arrived->set_value();
    return slow_body;
  });
  const auto req = request("/api/prewarm", 7);
  // The async policy forces a thread. A deferred call would not start before get(), and the
  // arrival would never come.
  auto pending = std::async(std::launch::async, [&] { return run(req); });
  ASSERT_EQ(arrival.wait_for(20s), std::future_status::ready);
  const auto cancelled_at = Clock::now();
  // Cancelling after the arrival makes sure that a transfer is interrupted, not a request that has
  // yet to start.
  state_.cancel(req.request_id);
  auto c = pending.get();
  // Half the delay, 30 seconds, is generous for a slow machine and still too short for the body to
  // have arrived.
  EXPECT_LT(Clock::now() - cancelled_at, kBodyDelay / 2);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "request cancelled");
  // A cancelled request must give back both its slot and its entry, or later requests would be
  // refused.
  EXPECT_EQ(state_.in_flight(), 0u);
  EXPECT_EQ(state_.active_count(), 0u);
}

TEST_F(OnlineRequestTest, AdmissionRefusals) {
  Reply silent;
  silent.never_answer = true;
  svc_.route("GET", "/api/health", silent);
  const auto a = request("/api/health", 1), b = request("/api/health", 2);
  auto first = std::async(std::launch::async, [&] { return run(a); });
  auto second = std::async(std::launch::async, [&] { return run(b); });
  // Both slots are certainly taken once the service has seen both requests; trying the third
  // earlier would be a race.
  ASSERT_TRUE(svc_.wait_for_requests(2, 20s));

  auto third = run(request("/api/health", 3));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "too many concurrent requests");
  // The limit is reached as well, yet the answer names the duplicate: the id is judged before the
  // number of running requests.
  auto dup = run(a);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate request id");

  state_.cancel(a.request_id);
  // Waiting for the first result ensures that its slot is free before the next attempts.
  EXPECT_EQ(first.get().error(), "request cancelled");
  // A slot is free again, but the cancelled id stays refused while its marker lives.
  auto again = run(a);
  EXPECT_EQ(again.error(), "request cancelled");
  svc_.route("GET", "/api/health", Reply{});
  // A new id gets the freed slot while the request for `b` still holds the other.
  EXPECT_TRUE(run(request("/api/health", 4)));
  state_.cancel(b.request_id);
  EXPECT_EQ(second.get().error(), "request cancelled");
  // The three are a, b and number 4. The third, the duplicate and the repeated cancelled id never
  // reached the service.
  EXPECT_EQ(svc_.request_count(), 3u);
}

TEST_F(OnlineRequestTest, BodyAndPathRefusalsSendNothing) {
  struct Case {
    const char* label;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> mime;
    const char* error;
  };
  const std::string over_text(kMaxRequestBodyBase64Chars + 1, 'A');
  const std::string max_text(kMaxRequestBodyBase64Chars, 'A');  // decodes to more than 25 MiB
  // Text length cannot catch this one: 26,214,400 bytes, exactly 25 MiB, and one byte more both
  // take 8,738,134 groups, or 34,952,536 characters. The decoded size has to be checked too.
  const std::string over_decoded = encode_base64(std::string(kMaxRequestBodyBytes + 1, 'z'));
  // Paths are compared exactly, without case folding, normalising or cutting off a query. The
  // base64 must be padded, in the standard alphabet and free of white space. An empty body on a
  // convert path counts as missing, and a type that cannot be used gives "internal error", not a
  // fallback to the default.
  const std::vector<Case> cases = {
      {"query", "/api/health?x=1", std::nullopt, std::nullopt, "path not allowed"},
      {"trailing slash", "/api/convert/ocr/", std::nullopt, std::nullopt, "path not allowed"},
      {"case", "/api/Convert/ocr", std::nullopt, std::nullopt, "path not allowed"},
      {"dot dot", "/api/convert/../health", std::nullopt, std::nullopt, "path not allowed"},
      {"text over limit", "/api/convert/ocr", over_text, std::nullopt, "body too large"},
      {"text at limit", "/api/convert/ocr", max_text, std::nullopt, "body too large"},
      {"decoded over limit", "/api/convert/ocr", over_decoded, std::nullopt, "body too large"},
      {"white space", "/api/health", "aGVs bG8=", std::nullopt, "invalid base64 body"},
      {"no padding", "/api/convert/ocr", "aGk", std::nullopt, "invalid base64 body"},
      {"url-safe", "/api/convert/ocr", "a-_k", std::nullopt, "invalid base64 body"},
      {"missing body", "/api/convert/ocr", std::nullopt, std::nullopt, "missing body"},
      {"empty body", "/api/convert/ocr", "", std::nullopt, "missing body"},
      {"empty mime", "/api/convert/ocr", "aGk=", "", "internal error"},
      {"mime without subtype", "/api/convert/ocr", "aGk=", "text", "internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = request(c.path);
    r.body_base64 = c.body;
    r.mime = c.mime;
    auto resp = run(r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error(), c.error);
  }
  EXPECT_EQ(svc_.request_count(), 0u);
  // A refusal must not leave a slot or an id registered, or a few bad requests would block good
  // ones.
  EXPECT_EQ(state_.active_count(), 0u);
  EXPECT_EQ(state_.in_flight(), 0u);
}

TEST_F(OnlineRequestTest, ExactlyTwentyFiveMiBIsSent) {
  svc_.route("POST", "/api/convert/repairpdf", reply(200, "done"));
  auto r = request("/api/convert/repairpdf");
  r.body_base64 = encode_base64(std::string(kMaxRequestBodyBytes, 'q'));
  auto resp = run(r);
  ASSERT_TRUE(resp) << resp.error();
  // The limit is inclusive: the last permitted size arrives whole, and one byte more is among the
  // refusals above.
  EXPECT_EQ(multipart_parts(svc_.requests().at(0)).at(0).data.size(), kMaxRequestBodyBytes);
}

}  // namespace
}  // namespace brindle
