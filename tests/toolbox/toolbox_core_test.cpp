// Request ids, Base64, the cancel markers and admission counters, the path
// allow-list and the output name and batch rules.
#include <gtest/gtest.h>

#include <set>

#include "common/base64.h"
#include "toolbox/free_name.h"
#include "toolbox/online_request.h"
#include "toolbox/outputs.h"
#include "toolbox/request_id.h"
#include "toolbox/toolbox_state.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;

// The canonical spelling, lower case with hyphens. Tests compare format_request_id output with
// this text directly, so another spelling of the same id here would make them fail.
constexpr const char* kId = "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b";

// Builds distinct ids from small numbers: the low 16 bits of n go into the last two bytes, high
// byte first, and the rest stay zero. For n = 300 that is id[14] = 1 and id[15] = 44. Values that
// differ only above bit 15 would give the same id.
RequestId id_of(int n) {
  RequestId id{};
  id[15] = static_cast<uint8_t>(n);
  id[14] = static_cast<uint8_t>(n >> 8);
  return id;
}

TEST(RequestId, TheFourFormsNameOneId) {
  const auto canonical = parse_request_id(kId);
  // Fatal on purpose: the next line dereferences the result, and the loop below needs a real id to
  // compare against.
  ASSERT_TRUE(canonical);
  EXPECT_EQ(format_request_id(*canonical), kId);
  for (const char* form : {"6f1c2a9e0b3d4e5f8a7b9c0d1e2f3a4b", "6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A4B",
                           "{6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b}", "URN:UUID:6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b",
                           "urn:uuid:6F1C2A9E-0b3d-4e5f-8a7b-9c0d1e2f3a4b"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(parse_request_id(form), canonical);
  }
}

TEST(RequestId, WrongFormsAreRefused) {
  // Several of these have a plausible length, so counting characters is not enough. The fourth has
  // 36 characters but its first hyphen is missing, and "urn:uid::" is as long as "urn:uuid:".
  // Braces are accepted only around the hyphenated form, and a leading space is not trimmed.
  for (const char* bad : {"", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4bb",
                          "6f1c2a9e0b3d-4e5f-8a7b-9c0d1e2f3a4b0", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4g",
                          "{6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b]", "urn:uid::6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b",
                          "6f1c2a9e0b3d4e5f8a7b9c0d1e2f3a4", " 6f1c2a9e0b3d4e5f8a7b9c0d1e2f3a4b",
                          "{6f1c2a9e0b3d4e5f8a7b9c0d1e2f3a4b}", "6f1c2a9e+0b3d+4e5f+8a7b+9c0d1e2f3a4b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_request_id(bad));
  }
  // A JSON value that is not a string never names an id.
  EXPECT_FALSE(read_request_id(Json(5)));
  EXPECT_FALSE(read_request_id(Json(nullptr)));
}

TEST(Base64, RoundTripsAndRefusesEveryNonCanonicalText) {
  // Lengths 0 to 4 cover each padding case and the step into a second group. The last entry passes
  // its length explicitly because the string would otherwise end at its leading NUL.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\xfe", 3)}) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(decode_base64_strict(text), bytes) << text;
  }
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  // Besides wrong padding and foreign characters, the list holds texts whose unused bits are not
  // zero. "Zm8=" is "fo"; "Zm9=" carries the same two bytes but sets a spare bit, so accepting it
  // would give one content two spellings. "Zm9vYh==" does the same to "foob". The last entry is
  // four characters but five bytes.
  for (const char* bad : {"Zm8", "Zm8==", "Zm9v\nYmFy", "Zm9v YmFy", "Zm9=", "Zm+=", "Zm-_", "Z===", "====",
                          "Zm9vYg", "Zm9vYh==", "Zm9vYmE=Zm8=", "Zm=v", "\xc3\xa9xyz"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64_strict(bad));
  }
}

// A clock the test moves by hand.
struct ManualClock {
  ToolboxState::Clock::time_point now{};
  // The returned function keeps a pointer to this clock, so the clock must outlive the state that
  // reads it and must not move. The tests declare it before the ToolboxState for that reason.
  ToolboxState::Now reader() {
    return [this] { return now; };
  }
};

TEST(ToolboxState, MarkersLiveForTheirLifetimeAndRefreshOnEveryCancel) {
  ManualClock clock;
  ToolboxState s(1000ms, clock.reader());
  EXPECT_FALSE(s.is_cancelled(id_of(1)));
  s.cancel(id_of(1));
  EXPECT_TRUE(s.is_cancelled(id_of(1)));
  EXPECT_FALSE(s.is_cancelled(id_of(2)));
  clock.now += 600ms;
  s.cancel(id_of(1));  // refresh: counts again from now
  // The marker was refreshed at 600 ms, so at 1599 ms it is 999 ms old and still live, although
  // 1599 ms have passed since the first cancel.
  clock.now += 999ms;
  EXPECT_TRUE(s.is_cancelled(id_of(1)));
  // Now exactly 1000 ms old: the lifetime excludes its end point.
  clock.now += 1ms;
  EXPECT_FALSE(s.is_cancelled(id_of(1)));
  EXPECT_EQ(s.marker_count(), 1u);  // an expired marker stays until the next cancel prunes it
  // Recording id 2 drops the expired marker of id 1 first, so the count stays at one instead of
  // reaching two.
  s.cancel(id_of(2));
  EXPECT_EQ(s.marker_count(), 1u);
}

TEST(ToolboxState, AtMost32MarkersTheOldestEvictedFirst) {
  ManualClock clock;
  ToolboxState s(ToolboxState::kCancelMarkerTtl, clock.reader());
  // Ids 0 to 32 make one marker too many. The clock step gives each a different age, so which one
  // is oldest is never a tie. The whole run must stay shorter than kCancelMarkerTtl, or markers
  // would go by expiry rather than by eviction.
  for (int i = 0; i < 33; ++i) {
    s.cancel(id_of(i));
    clock.now += 1ms;
  }
  EXPECT_EQ(s.marker_count(), 32u);
  EXPECT_FALSE(s.is_cancelled(id_of(0)));
  EXPECT_TRUE(s.is_cancelled(id_of(1)));
  // With 32 live markers, re-cancelling the oldest id evicts its own marker
  // first and then sets it anew.
  s.cancel(id_of(1));
  EXPECT_EQ(s.marker_count(), 32u);
  EXPECT_TRUE(s.is_cancelled(id_of(1)));
  // Id 1 has just become the newest marker, which leaves id 2 as the oldest and the one to go.
  s.cancel(id_of(40));
  EXPECT_EQ(s.marker_count(), 32u);
  EXPECT_FALSE(s.is_cancelled(id_of(2)));
}

TEST(ToolboxState, DuplicateIdsAndTheInFlightLimit) {
  ToolboxState s;
  {
    // The results are owning handles: the registration and the slots last as long as a, one and
    // two do, and leaving this block gives them all back.
    auto a = s.register_active(id_of(1));
    ASSERT_TRUE(a);
    EXPECT_FALSE(s.register_active(id_of(1)));
    auto one = s.take_in_flight_slot();
    auto two = s.take_in_flight_slot();
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(s.take_in_flight_slot());
    EXPECT_EQ(s.in_flight(), 2u);
    // Dropping one handle frees its slot at once. The slot taken on the next line is a temporary
    // and is returned at the end of that statement.
    one.reset();
    EXPECT_TRUE(s.take_in_flight_slot());
  }
  EXPECT_EQ(s.in_flight(), 0u);
  EXPECT_EQ(s.active_count(), 0u);
  EXPECT_TRUE(s.register_active(id_of(1)));
}

TEST(OnlinePaths, OnlyTheExactAllowListPasses) {
  EXPECT_EQ(classify_online_path("/api/health"), OnlinePathKind::kHealth);
  EXPECT_EQ(classify_online_path("/api/prewarm"), OnlinePathKind::kPrewarm);
  for (const char* tool : {"ocr", "word", "excel", "pptpdf", "wordpdf", "excelpdf", "repairpdf", "encryptpdf",
                           "decryptpdf", "extractimages"})
    EXPECT_EQ(classify_online_path(std::string("/api/convert/") + tool), OnlinePathKind::kConvert) << tool;
  // Paths are matched as they stand, without normalizing: letter case, a trailing slash, a query,
  // a percent escape or a dot segment each leads to refusal, even where a resolved path would be
  // on the list.
  for (const char* bad : {"/api/convert/", "/api/convert/OCR", "/api/convert/ocr/", "/api/convert/ocr?x=1",
                          "/API/HEALTH", "/api/health/", "/api/convert/../health", "/api/convert/ocr%20",
                          "api/health", "", "/api/convert/ocr/../word", "/api/convert/pdf"})
    EXPECT_FALSE(classify_online_path(bad)) << bad;
}

TEST(OnlinePaths, MediaTypesOfTheFilePart) {
  for (const char* good : {"application/pdf", "text/plain; charset=utf-8", "application/vnd.ms-excel",
                           "image/svg+xml", "a/b;x=y"})
    EXPECT_TRUE(is_valid_media_type(good)) << good;
  // Text after the subtype must be introduced by a semicolon, so "text/plain junk" fails while
  // "a/b;x=y" passes. Line breaks are refused, which keeps a value from carrying a second header
  // line.
  for (const char* bad : {"", "text", "text/", "/plain", "text/plain\r\nX-Evil: 1", "text/plain junk", "te xt/plain"})
    EXPECT_FALSE(is_valid_media_type(bad)) << bad;
}

TEST(NativeOnlineRequest, ObjectOrSixElementArray) {
  // The id may come without hyphens, unknown members are ignored, and a null mime reads as absent
  // while an empty password stays an empty string.
  auto a = read_native_online_request(Json::parse(
      R"({"request_id":"6f1c2a9e0b3d4e5f8a7b9c0d1e2f3a4b","path":"/api/health","mime":null,"extra":1,"password":""})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(format_request_id(a->request_id), kId);
  EXPECT_FALSE(a->mime);
  EXPECT_EQ(a->password, "");
  auto b = read_native_online_request(Json::parse(R"([")" + std::string(kId) + R"(","/api/health",null,null,"",null])"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->body_base64, "");
  for (const char* bad : {R"({"path":"/api/health"})", R"({"request_id":"x","path":"/api/health"})",
                          R"({"request_id":5,"path":"/api/health"})", R"([1,2])", R"("s")",
                          R"({"request_id":"6f1c2a9e0b3d4e5f8a7b9c0d1e2f3a4b","path":"/api/health","mime":3})"})
    EXPECT_FALSE(read_native_online_request(Json::parse(bad))) << bad;
}

TEST(OutputNames, EachRuleGivesItsReason) {
  struct Case {
    std::string name;
    const char* reason;  // nullptr: accepted
  };
  const std::string three_byte = "\xe4\xb8\xad";  // 中
  // The limit counts bytes, not characters. This name is 196 + 4 = 200 bytes and passes; 67
  // three-byte characters make 201 bytes and fail.
  std::string name_200(196, 'a'), name_67x3;
  name_200 += ".pdf";
  for (int i = 0; i < 67; ++i) name_67x3 += three_byte;
  // Where a name breaks several rules, the expected reason fixes which check comes first. U+0085
  // is both white space and a control character and is reported as trailing space. Reserved names
  // are matched without case on the part before the first dot, so "Com1.tar.gz" is refused, but
  // "con .txt" passes because that part ends in a space.
  const std::vector<Case> cases = {
      {"report.pdf", nullptr},
      {"", "empty name"},
      {name_200, nullptr},
      {name_200 + "x", "name too long"},
      {name_67x3, "name too long"},
      {" report.pdf", "trailing dot/space"},
      {"report.pdf ", "trailing dot/space"},
      {"report.pdf.", "trailing dot/space"},
      {"report.pdf\xe3\x80\x80", "trailing dot/space"},  // U+3000
      {"report.pdf\xc2\x85", "trailing dot/space"},      // U+0085: white space before control
      {".", "trailing dot/space"},
      {"...", "trailing dot/space"},
      {"..", "trailing dot/space"},
      {".env", nullptr},
      {"a\tb.txt", "path separator, control or forbidden char"},
      {"a/b.txt", "path separator, control or forbidden char"},
      {"a\\b.txt", "path separator, control or forbidden char"},
      {"../x", "path separator, control or forbidden char"},
      {"a:b", "path separator, control or forbidden char"},
      {"a|b", "path separator, control or forbidden char"},
      {std::string("a\0b", 3), "path separator, control or forbidden char"},
      {"a\xc2\x9f", "path separator, control or forbidden char"},
      {"CON", "windows reserved name"},
      {"con.txt", "windows reserved name"},
      {"Com1.tar.gz", "windows reserved name"},
      {"LPT9.log", "windows reserved name"},
      {"COM0.txt", nullptr},
      {"con1.txt", nullptr},
      {"LPT10", nullptr},
      {"CONIN$", nullptr},
      {"con .txt", nullptr},
      {"x\xc2\xb2.png", "superscript digit (reserved-name variant)"},      // x².png
      {"x\xe2\x82\x81.png", "superscript digit (reserved-name variant)"},  // x₁.png
      {"x\xc2\xbc.png", nullptr},                                          // x¼.png
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_output_name(c.name);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Fatal because error() is read next. It ends the whole test, so later cases do not run
      // after such a failure.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

// The name a save dialog offers: the suggested one while free, else the
// page's kind of numbered name, never one the writer would refuse.
TEST(FreeOutputName, NumbersBeforeTheLastExtensionUntilFree) {
  // Exactly at the limit, so adding "-2" would exceed it by two bytes.
  const std::string at_limit = std::string(kMaxOutputNameBytes - 4, 'x') + ".pdf";
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string offered;
  } cases[] = {
      {"a.pdf", {}, "a.pdf"},
      {"a.pdf", {"a.pdf"}, "a-2.pdf"},
      {"a.pdf", {"a.pdf", "a-2.pdf", "a-3.pdf"}, "a-4.pdf"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar-2.gz"},
      {"README", {"README"}, "README-2"},
      {".profile", {".profile"}, ".profile-2"},
      {"a-2.pdf", {"a-2.pdf"}, "a-2-2.pdf"},
      // Too long once numbered: offered as it is, for the writer to refuse.
      {at_limit, {at_limit}, at_limit},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    // Recording each question lets the test bound the search: with n taken names, at most n + 1
    // may be asked about, so no candidate is tried without need.
    const std::string offered = free_output_name(c.name, [&](const std::string& n) {
      asked.push_back(n);
      return c.taken.count(n) > 0;
    });
    EXPECT_EQ(offered, c.offered) << c.name;
    EXPECT_LE(asked.size(), c.taken.size() + 1) << c.name;
  }
}

TEST(OutputBatch, RefusalsInTheirOrder) {
  auto out = [](std::string name, std::string b64) { return NativeOutput{std::move(name), std::move(b64)}; };
  struct Case {
    const char* label;
    std::vector<NativeOutput> files;
    const char* error;
  };
  std::vector<NativeOutput> fifty, fifty_one;
  // The first 50 files go to fifty and the last to fifty_one, which then gets copies of the others
  // in front. All 51 names differ and are valid, so only the count can be at fault.
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back(out("f" + std::to_string(i), ""));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  const std::string big(kMaxFileBase64Chars + 1, 'A');
  const std::vector<Case> cases = {
      {"empty", {}, "batch size must be 1..=50"},
      {"51 files", fifty_one, "batch size must be 1..=50"},
      {"bad name before bad base64", {out("a/b", "x"), out("c", "!!!!")}, "invalid name: path separator, control or forbidden char"},
      {"duplicate", {out("Report.PDF", ""), out("report.pdf", "")}, "duplicate file names (case-insensitive) in batch"},
      {"non-ASCII", {out("ÄPFEL.txt", ""), out("äpfel.txt", "")}, "duplicate file names (case-insensitive) in batch"},
      {"text too long", {out("a", big)}, "file too large"},
      {"bad base64", {out("a", "aGk")}, "invalid base64 body"},
      {"url-safe", {out("a", "-_-_")}, "invalid base64 body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = validate_output_batch(c.files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = validate_output_batch(fifty);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 50u);
  // Upper-casing "ß" in full would give "SS" and make these two collide. The comparison keeps them
  // apart, so both files are accepted and come back decoded in their given order.
  auto not_dup = validate_output_batch({out("ß.txt", "aGk="), out("SS.txt", "")});
  ASSERT_TRUE(not_dup) << not_dup.error();
  EXPECT_EQ((*not_dup)[0].content, "hi");
  EXPECT_EQ((*not_dup)[1].content, "");
}

TEST(OutputBatch, TotalOf64MiBPassesOneByteMoreFails) {
  // Two halves add up to exactly the limit. The limit applies to decoded bytes: the Base64 texts
  // together are about a third longer and still pass.
  const std::string half(kMaxBatchBytes / 2, 'x');
  const std::string b64 = encode_base64(half);
  ASSERT_TRUE(validate_output_batch({{"a", b64}, {"b", b64}}));
  auto r = validate_output_batch({{"a", b64}, {"b", b64}, {"c", encode_base64("y")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "total batch size exceeds 64 MiB");
}

TEST(NativeOutputArgument, ObjectOrPairOfStrings) {
  EXPECT_TRUE(read_native_output(Json::parse(R"({"name":"a","body_base64":"","extra":1})")));
  EXPECT_TRUE(read_native_output(Json::parse(R"(["a",""])")));
  // In turn: a missing member, a member of the wrong type, too few elements, too many elements,
  // and a value that is neither object nor array.
  for (const char* bad : {R"({"name":"a"})", R"({"name":1,"body_base64":""})", R"(["a"])", R"(["a","",""])", "7"})
    EXPECT_FALSE(read_native_output(Json::parse(bad))) << bad;
  auto r = read_native_output(Json(7));
  EXPECT_NE(r.error().find("struct NativeOutput"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace brindle
