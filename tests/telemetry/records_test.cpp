// Vocabulary texts and the exact JSON forms of the stored records.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "telemetry/records.h"
#include "telemetry/vocabulary.h"

namespace brindle::telemetry {
namespace {

// The loops cast every index below the count, so the enums must be numbered from 0 without gaps.
// Two values sharing one text would fail here, because the parser can return only one of them.
TEST(Vocabulary, EveryValueRoundTripsThroughItsText) {
  for (size_t i = 0; i < kFeatureNameCount; ++i) {
    auto v = static_cast<FeatureName>(i);
    EXPECT_EQ(parse_feature_name(text_of(v)), v);
  }
  for (size_t i = 0; i < kOutcomeCount; ++i) EXPECT_EQ(parse_outcome(text_of(static_cast<Outcome>(i))), static_cast<Outcome>(i));
  for (size_t i = 0; i < kErrorCodeCount; ++i)
    EXPECT_EQ(parse_error_code(text_of(static_cast<ErrorCode>(i))), static_cast<ErrorCode>(i));
  for (size_t i = 0; i < kEventNameCount; ++i)
    EXPECT_EQ(parse_event_name(text_of(static_cast<EventName>(i))), static_cast<EventName>(i));
  for (size_t i = 0; i < kExitReasonCount; ++i)
    EXPECT_EQ(parse_exit_reason(text_of(static_cast<ExitReason>(i))), static_cast<ExitReason>(i));
  // The loops would pass with any set of distinct texts, so these two lines pin actual spellings.
  EXPECT_EQ(text_of(FeatureName::kSettingsOpen), "settings_open");
  EXPECT_EQ(text_of(ErrorCode::kUncleanExit), "unclean_exit");
}

TEST(Vocabulary, MatchingIsExact) {
  // Covers wrong case, surrounding spaces, the empty text, a prefix and a longer word, so neither
  // trimming nor prefix matching can slip in.
  for (const char* bad : {"Undo", "UNDO", " undo", "undo ", "", "und", "undoo"}) EXPECT_FALSE(parse_feature_name(bad)) << bad;
  EXPECT_TRUE(parse_outcome("cancelled"));
  EXPECT_FALSE(parse_outcome("canceled"));
  EXPECT_FALSE(parse_outcome("done"));
  EXPECT_FALSE(parse_outcome(""));
  EXPECT_FALSE(parse_error_code(""));
  EXPECT_FALSE(parse_error_code("JS_ERROR"));
  EXPECT_TRUE(parse_error_code("native_panic"));
}

// Sets the fields that are written for each event and leaves the optional ones unset. Callers then
// add only what they want to see in the JSON.
Event minimal_event() {
  Event e;
  e.event_id = "e1";
  e.session_id = "s1";
  e.ts = 5;
  e.version = "1.0.6";
  e.os = "linux";
  e.event = EventName::kWindowShown;
  e.runtime_ms = 3;
  e.visible_ms = 2;
  e.foreground_ms = 1;
  return e;
}

TEST(Records, EventBytesLeaveAbsentFieldsOut) {
  Event e = minimal_event();
  EXPECT_EQ(event_list_to_json({e}),
            R"([{"event_id":"e1","session_id":"s1","ts":5,"version":"1.0.6","os":"linux","event":"window_shown",)"
            R"("runtime_ms":3,"visible_ms":2,"foreground_ms":1,"is_test":false}])");
  e.event = EventName::kFeature;
  e.feature = FeatureName::kRename;
  e.outcome = Outcome::kSuccess;
  // The largest 64-bit value. It is far above 2^53, so a detour through a double would change its
  // digits.
  e.duration_ms = 18446744073709551615ull;
  e.count = 4294967295u;
  e.error_code = ErrorCode::kJsError;
  e.exit_reason = ExitReason::kUpdate;
  e.is_test = true;
  e.version = "v\x1f\"\\/\xE7\x89\x88";
  const std::string all = event_list_to_json({e, minimal_event()});
  // The second element is built from a one-event list: `substr(1)` drops its opening bracket and
  // keeps the closing one, which ends the whole array.
  EXPECT_EQ(all,
            R"([{"event_id":"e1","session_id":"s1","ts":5,"version":"v\u001f\"\\/)"
            "\xE7\x89\x88"
            R"(","os":"linux","event":"feature","feature":"rename","outcome":"success","runtime_ms":3,"visible_ms":2,)"
            R"("foreground_ms":1,"duration_ms":18446744073709551615,"count":4294967295,"error_code":"js_error",)"
            R"("exit_reason":"update","is_test":true},)" +
                event_list_to_json({minimal_event()}).substr(1));
  auto back = parse_event_list(all);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], e);
  EXPECT_EQ((*back)[1], minimal_event());
  EXPECT_EQ(event_list_to_json({}), "[]");
  EXPECT_TRUE(parse_event_list("[]")->empty());
  // Whitespace is accepted around and inside the array, though the writer produces none.
  EXPECT_TRUE(parse_event_list(" [ ] \r\n\t")->empty());
}

TEST(Records, SnapshotAndPrefsBytes) {
  // The numbers all differ, so two fields swapped in the struct or in the writer would show up in
  // the text.
  SessionSnapshot s{7, 99, "sid", "1.0.6", false, true, false, 10, 9, 8, 1234};
  const std::string text = session_snapshot_to_json(s);
  EXPECT_EQ(text,
            R"({"pid":7,"process_create_identity":99,"session_id":"sid","version":"1.0.6","is_test":false,)"
            R"("clean":true,"update_intent":false,"runtime_ms":10,"visible_ms":9,"foreground_ms":8,"last_ts":1234})");
  EXPECT_EQ(*parse_session_snapshot(text), s);
  EXPECT_EQ(prefs_to_json(true, 0), R"({"enabled":true,"discard_before_ms":0})");
  // A missing `discard_before_ms` is read as 0, whereas `enabled` is required, as the refusals in
  // the next test show.
  EXPECT_EQ(*parse_prefs(R"({"enabled":false})"), (Prefs{false, 0}));
  // Keys may come in any order, and an unknown key is skipped together with its nested value.
  EXPECT_EQ(*parse_prefs(R"({"x":{"y":[1,{"z":null}]},"discard_before_ms":5,"enabled":true})"), (Prefs{true, 5}));
}

TEST(Records, ReadersRefuseWhatTheWriterNeverWrites) {
  // Leaves the object and the array open after a comma, so each row adds `ts`, whatever it tests,
  // and the closing brackets.
  const std::string head = R"([{"event_id":"e","session_id":"s","version":"v","os":"o","event":"error",)"
                           R"("runtime_ms":0,"visible_ms":0,"foreground_ms":0,"is_test":false,)";
  struct Case {
    std::string text;
    bool ok;
  };
  // Limits are checked, not wrapped: 2^64 - 1 passes and 2^64 fails, and `count` does the same at
  // 2^32. 1.0 and 1e3 are whole in value but refused as written. Null is accepted for optional
  // fields, not for `ts`. Duplicate keys are refused even inside an unknown value, and only
  // whitespace may follow the array.
  const Case cases[] = {
      {head + R"("ts":18446744073709551615}])", true},
      {head + R"("ts":18446744073709551616}])", false},
      {head + R"("ts":-1}])", false},
      {head + R"("ts":1.0}])", false},
      {head + R"("ts":1e3}])", false},
      {head + R"("ts":"1"}])", false},
      {head + R"("ts":null}])", false},
      {head + R"("ts":1,"ts":1}])", false},
      {head + R"("ts":1,"count":4294967295}])", true},
      {head + R"("ts":1,"count":4294967296}])", false},
      {head + R"("ts":1,"outcome":null,"count":null}])", true},
      {head + R"("ts":1,"outcome":"Success"}])", false},
      {head + R"("ts":1,"unknown":{"a":[1,2]}}])", true},
      {head + R"("ts":1,"unknown":{"a":[1,2}}])", false},
      {head + R"("ts":1,"unknown":{"a":1,"a":2}}])", false},
      {head + R"("ts":1}])", true},
      {head + R"("ts":1}] [])", false},
      {head + R"("ts":1},])", false},
      {head + R"("ts":1}] // c)", false},
      {"\xEF\xBB\xBF[]", false},
      {"", false},
      {"{}", false},
      {head + R"("ts":1}]  )" "\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_list(c.text).ok(), c.ok) << c.text;

  auto missing = parse_event_list(R"([{"event_id":"e"}])");
  ASSERT_FALSE(missing.ok());
  // The message has to name the missing field in backquotes, so checking for a failure alone would
  // not be enough.
  EXPECT_NE(missing.error().find("`session_id`"), std::string::npos) << missing.error();
  // A null optional field counts as absent, so writing the event again drops the key instead of
  // repeating the null.
  auto outcome_null = parse_event_list(head + R"("ts":1,"outcome":null}])");
  EXPECT_EQ(event_list_to_json(*outcome_null).find("outcome"), std::string::npos);

  EXPECT_FALSE(parse_prefs(R"({"discard_before_ms":5})").ok());
  EXPECT_FALSE(parse_prefs(R"({"enabled":"true"})").ok());
  EXPECT_FALSE(parse_prefs("{}").ok());
  EXPECT_FALSE(parse_prefs("not json").ok());
  SessionSnapshot s;
  const std::string full = session_snapshot_to_json(s);
  // Unlike in the preferences, no key has a default here: taking any single one away makes the
  // snapshot unreadable.
  for (const char* key : {"pid", "process_create_identity", "session_id", "version", "is_test", "clean", "update_intent",
                          "runtime_ms", "visible_ms", "foreground_ms", "last_ts"}) {
    // Parsed again on each round, so exactly one key is missing at a time.
    Json j = Json::parse(full);
    j.erase(key);
    EXPECT_FALSE(parse_session_snapshot(j.dump()).ok()) << key;
  }
  EXPECT_FALSE(parse_session_snapshot(R"({"pid":4294967296})").ok());
}

}  // namespace
}  // namespace brindle::telemetry
