/*
 * Checks the text form of journal records from both sides: what serialize_journal_record emits and
 * what parse_journal_line accepts or refuses. One sample per variant alternative is written, read
 * back and written again, and must keep both its value and its bytes. Hand-written lines then
 * cover forms the writer does not produce, exact error texts with their positions, the line length
 * bound and damaged lines. The samples are picked by position, so tests that take records[1] or
 * records[4] depend on the order kept in one_of_each.
 */
#include <gtest/gtest.h>

#include "common/fill_text.h"

#include "engine/store/journal_text.h"

#include <string>
#include <vector>

#include "engine/store/journal_record.h"

namespace brindle {
namespace {

using namespace journal;

// The largest u64 as the first number shows that identities survive the trip without passing
// through a signed or floating type.
const FileIdentity kRoot{18446744073709551615u, 0};
const FileIdentity kFile{42, 7};

// The list follows the order of the alternatives in JournalRecord, because the round trip test
// compares each sample's index() with its position. A new alternative needs its sample at the
// matching place, and one put before BatchDone would also shift the positions ExactWrittenForm
// uses.
std::vector<JournalRecord> one_of_each() {
  const std::string b = "3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f";
  const std::string o = "0a2b3c4d-8d4b-4c7a-9e1f-3f2a6c1e5e6f";
  // A quote, a backslash followed by a plain t, a real tab, a control character, a solidus and
  // 0x7F in ten bytes. The backslash and t next to a real tab would expose a writer or reader that
  // confuses the two.
  const std::string odd = std::string("q\"b\\t\tx\x1f/\x7f", 10) + "文件.txt";
  return {
      BatchBegin{b, "/home/u/照片", kRoot},
      Begin{b, "/r", kRoot, odd, "b.txt", {kFile, std::string(64, 'a'), 0, 1700000000000}},
      Renamed{b, "a", "b"},
      ItemDone{b, "a", "b"},
      BatchDone{b, true},
      UndoBatchBegin{b + "-undo-" + o, b, "/r", kRoot},
      UndoBegin{b + "-undo-" + o, b, "a", "b", {kFile, std::string(64, 'f'), 18446744073709551615u, 5}},
      UndoRenamed{b + "-undo-" + o, "b", "a"},
      UndoItemDone{b + "-undo-" + o, b, "a", "b"},
      UndoBatchDone{b + "-undo-" + o, b},
      RecoveryCleanup{b, "a", "b"},
      ItemFailed{b, "a", "b", "FILE_OCCUPIED"},
  };
}

TEST(JournalRecord, EveryVariantRoundTripsByteForByte) {
  const auto records = one_of_each();
  // An alternative added to the variant without a sample here stops the test, so no kind can go
  // unchecked unnoticed.
  ASSERT_EQ(records.size(), std::variant_size_v<JournalRecord>);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].index(), i);
    const std::string line = serialize_journal_record(records[i]);
    auto back = parse_journal_line(line);
    ASSERT_TRUE(back.ok()) << line << " -> " << back.error();
    EXPECT_EQ(*back, records[i]) << line;
    // Equal values are not enough: writing the parsed record again must give the same bytes, so a
    // journal line has one written form per record.
    EXPECT_EQ(serialize_journal_record(*back), line);
    // The history mirror stores this tag as the row's kind without reading
    // the payload back.
    const Json written = Json::parse(line);
    EXPECT_EQ(written.at("kind").get<std::string>(), journal_record_kind(records[i])) << line;
  }
}

TEST(JournalRecord, ExactWrittenForm) {
  const auto records = one_of_each();
  // Pins key order and escaping for the Begin sample: 0x1F becomes a six-character escape, while
  // the solidus, 0x7F and the Chinese text stay as they are. The expected text leaves the raw
  // literal for 0x7F because a raw string would keep the escape as four characters.
  EXPECT_EQ(serialize_journal_record(records[1]),
            R"({"kind":"begin","batch_id":"3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f","root_path":"/r",)"
            R"("root_identity":{"volume_serial":18446744073709551615,"file_index":0},)"
            R"("source":"q\"b\\t\tx\u001f/)" "\x7f" R"(文件.txt","target":"b.txt",)"
            R"("identity":{"volume_serial":42,"file_index":7},"sha256":")" +
                std::string(64, 'a') + R"(","size":0,"modified_ms":1700000000000})");
  EXPECT_EQ(serialize_journal_record(records[4]),
            R"({"kind":"batch_done","batch_id":"3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f","cancelled":true})");
  EXPECT_EQ(file_identity_json(kFile).dump(), R"({"volume_serial":42,"file_index":7})");
}

TEST(JournalRecord, AcceptedAlternativeForms) {
  const Renamed expected{"b", "s", "t"};
  // All five spell the same record. Key order is free, unknown members are skipped, JSON white
  // space may stand around tokens, an escaped s equals a plain one, and the array form gives the
  // tag and then the fields in order.
  const char* lines[] = {
      R"({"batch_id":"b","source":"s","target":"t","kind":"renamed"})",  // kind last
      R"({"kind":"renamed","note":{"x":[1,2.5,null]},"batch_id":"b","source":"s","target":"t"})",
      "{\"kind\":\"renamed\",\"batch_id\":\"b\",\"source\":\"s\",\"target\":\"t\"} \t\r",
      " { \"kind\" : \"renamed\" ,\n\"batch_id\":\"b\",\"source\":\"\\u0073\",\"target\":\"t\"}",
      R"(["renamed","b","s","t"])",  // positional form
  };
  for (const char* line : lines) {
    auto r = parse_journal_line(line);
    ASSERT_TRUE(r.ok()) << line << " -> " << r.error();
    EXPECT_EQ(std::get<Renamed>(*r), expected) << line;
  }
  // An identity may also be a two-element array, volume serial first: [7,9] equals the object with
  // volume_serial 7 and file_index 9.
  auto ident = parse_journal_line(
      R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":[7,9]})");
  ASSERT_TRUE(ident.ok()) << ident.error();
  EXPECT_EQ(std::get<BatchBegin>(*ident).root_identity, (FileIdentity{7, 9}));
  // Inside the identity object too, members are matched by name, so the reversed keys still give
  // {7, 9} and the extra x is ignored.
  auto ident_obj = parse_journal_line(
      R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":{"x":1,"file_index":9,"volume_serial":7}})");
  ASSERT_TRUE(ident_obj.ok()) << ident_obj.error();
  EXPECT_EQ(std::get<BatchBegin>(*ident_obj).root_identity, (FileIdentity{7, 9}));
}

// Builds a begin line with size_text pasted in unquoted, so a case can put any JSON value there.
// The text around it is 209 bytes, which gives the expected columns: "1.0" ends the line at 212
// and the 20-digit number at 229. Leaving out sha256 takes away 14 bytes and batch_id another 15,
// hence 196 and 181.
std::string begin_line(const std::string& size_text, bool with_batch_id = true, bool with_sha = true) {
  std::string s = R"({"kind":"begin",)";
  if (with_batch_id) s += R"("batch_id":"b",)";
  s += R"("root_path":"/r","root_identity":{"volume_serial":1,"file_index":2},"source":"a",)"
       R"("target":"b","identity":{"volume_serial":1,"file_index":3},)";
  if (with_sha) s += R"("sha256":"00",)";
  s += R"("size":)" + size_text + R"(,"modified_ms":0})";
  return s;
}

// The arrays sit in an unknown member, so the depth limit is shown to cover values the record does
// not use. The opening text is 58 bytes long; with 127 arrays the last opening bracket is byte
// 185, the column in the expected message.
std::string nested(size_t arrays) {
  return R"({"kind":"batch_done","batch_id":"b","cancelled":false,"x":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}";
}

TEST(JournalRecord, ParseErrorMessages) {
  // The tags appear in the same order as the samples in one_of_each.
  const std::string kAll =
      "expected one of `batch_begin`, `begin`, `renamed`, `item_done`, `batch_done`, "
      "`undo_batch_begin`, `undo_begin`, `undo_renamed`, `undo_item_done`, `undo_batch_done`, "
      "`recovery_cleanup`, `item_failed`";
  const std::string ok_renamed = R"({"kind":"renamed","batch_id":"b","source":"s","target":"t"})";
  struct Case {
    std::string line;
    std::string message;
  };
  // Columns count bytes, and the position tells when a check runs. A second kind is refused at
  // once, at column 25, while a second batch_id is reported at the closing brace, column 74, after
  // the rest was read as JSON. With several faults the message names one: with batch_id and sha256
  // both absent, it is batch_id. Array lengths are counted two ways: too few elements leave the
  // tag out (length 2 for a tag and two fields), too many include it (length 6).
  const Case cases[] = {
      // syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"kind":"renamed","batch_id":"b")", "EOF while parsing an object at line 1 column 32"},
      {R"({"kind":"renamed",})", "trailing comma at line 1 column 19"},
      {R"({"kind":"renamed","x":})", "expected value at line 1 column 23"},
      {R"({"kind":"renamed","x":[1,]})", "trailing comma at line 1 column 26"},
      {R"({"kind":"renamed","x":tru})", "expected ident at line 1 column 26"},
      {R"({"kind":"renamed","x":01})", "invalid number at line 1 column 24"},
      {R"({"kind":"renamed",'x':1})", "key must be a string at line 1 column 19"},
      {"{\"kind\":\"renamed\",\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {R"({"kind":"renamed","x":"\q"})", "invalid escape at line 1 column 25"},
      {R"({"kind":"renamed","x":1e999})", "number out of range at line 1 column 27"},
      {R"({"kind":"renamed","x":"\ud800"})", "unexpected end of hex escape at line 1 column 30"},
      // an ignored member is still read as JSON
      {R"({"kind":"renamed","note":{"a" 1},"batch_id":"b","source":"s","target":"t"})",
       "expected `:` at line 1 column 31"},
      {ok_renamed + "x", "trailing characters at line 1 column 60"},
      {ok_renamed + " \xc2\xa0", "trailing characters at line 1 column 61"},
      {"{\"kind\":\"renamed\",\"batch_id\":\"b\",\"source\":\"s\",\n\"target\":1}",
       "invalid type: integer `1`, expected a string at line 2 column 11"},
      // nesting: the record's object is level 1
      {nested(127), "recursion limit exceeded at line 1 column 185"},
      // top-level type
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum JournalRecord at line 1 column 3)"},
      {"12", "invalid type: integer `12`, expected internally tagged enum JournalRecord at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum JournalRecord at line 1 column 4"},
      // kind
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Begin"})", "unknown variant `Begin`, " + kAll + " at line 1 column 15"},
      {R"({"kind":"BEGIN","batch_id":"b"})", "unknown variant `BEGIN`, " + kAll + " at line 1 column 15"},
      {R"({"batch_id":"b"})", "missing field `kind` at line 1 column 16"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"([5,"b"])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"kind":"renamed","kind":"renamed"})", "duplicate field `kind` at line 1 column 25"},
      {R"({"kind":"renamed","kind":5})", "duplicate field `kind` at line 1 column 25"},
      // fields, checked after the object closed
      {R"({"kind":"renamed","batch_id":"b","batch_id":"c","source":"s","target":"t"})",
       "duplicate field `batch_id` at line 1 column 74"},
      {begin_line("1", true, false), "missing field `sha256` at line 1 column 196"},
      {begin_line("1", false, false), "missing field `batch_id` at line 1 column 181"},
      {begin_line("1.0"), "invalid type: floating point `1.0`, expected u64 at line 1 column 212"},
      {begin_line("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 229"},
      {begin_line("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 211"},
      {begin_line("\"5\""), "invalid type: string \"5\", expected u64 at line 1 column 212"},
      {begin_line("{}"), "invalid type: map, expected u64 at line 1 column 211"},
      {R"({"kind":"batch_done","batch_id":"b","cancelled":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 54)"},
      {R"({"kind":"renamed","batch_id":["b"],"source":"s","target":"t"})",
       "invalid type: sequence, expected a string at line 1 column 61"},
      {R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":"x"})",
       R"(invalid type: string "x", expected struct FileIdentity at line 1 column 74)"},
      {R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":[1,2,3]})",
       "invalid length 3, expected fewer elements in array at line 1 column 78"},
      {R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":{"volume_serial":1}})",
       "missing field `file_index` at line 1 column 90"},
      {R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":{"file_index":1,"file_index":2,"volume_serial":3}})",
       "duplicate field `file_index` at line 1 column 120"},
      {R"(["renamed","b","s"])", "invalid length 2, expected struct variant Renamed with 3 elements at line 1 column 19"},
      // lengths and duplicates counted past what the reader keeps of a value
      {R"({"kind":"batch_begin","batch_id":"b","root_path":"/r","root_identity":[1,2,[3],{"a":4},5]})",
       "invalid length 5, expected fewer elements in array at line 1 column 90"},
      {R"(["renamed","b","s","t",{"x":[1]},2])", "invalid length 6, expected fewer elements in array at line 1 column 35"},
      {R"({"kind":"renamed","batch_id":"b","batch_id":"c","batch_id":["d"],"source":"s","target":"t"})",
       "duplicate field `batch_id` at line 1 column 91"},
  };
  for (const Case& c : cases) {
    auto r = parse_journal_line(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error(), c.message) << c.line;
  }
  // One level less than the limit reads.
  EXPECT_TRUE(parse_journal_line(nested(126)).ok());
  // A line longer than any record is not read; one at the bound is.
  const std::string head = R"({"kind":"renamed","batch_id":"b","source":"s","target":"t","x":")";
  // The two bytes taken off are the closing quote and brace, so the line lands exactly on the
  // bound. The padding is in an ignored member, leaving the record itself small.
  const std::string at_bound = head + std::string(kMaxJournalLineBytes - head.size() - 2, 'y') + "\"}";
  ASSERT_EQ(at_bound.size(), kMaxJournalLineBytes);
  EXPECT_TRUE(parse_journal_line(at_bound).ok());
  // Trailing white space is otherwise accepted, so the one added space can fail for no reason but
  // length.
  const Result<JournalRecord> too_long = parse_journal_line(at_bound + " ");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), fill_text(kLineTooLongMessage, std::to_string(kMaxJournalLineBytes)));
  // So is one in the writer's own form.
  const std::string written =
      serialize_journal_record(journal::Renamed{"b", std::string(kMaxJournalLineBytes, 's'), "t"});
  // The source alone fills the bound, so keys and quotes push the line past it.
  EXPECT_FALSE(parse_journal_line(written).ok());
  // The helper's plain line reads, so the begin_line cases above fail for the part each one
  // changes.
  EXPECT_TRUE(parse_journal_line(begin_line("0")).ok());
}

// A line cut anywhere (as a crash mid-write leaves it) never reads; a line
// with one byte changed either reads or fails with a positioned message.
TEST(JournalRecord, DamagedLinesFailCleanly) {
  const auto records = one_of_each();
  const std::string line = serialize_journal_record(records[1]);
  // The object closes with its last byte, so every shorter prefix is incomplete, including the
  // empty one and those that split a UTF-8 character.
  for (size_t cut = 0; cut < line.size(); ++cut) {
    auto r = parse_journal_line(std::string_view(line).substr(0, cut));
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  for (size_t i = 0; i < line.size(); ++i) {
    for (char c : {'\0', '"', '{', ']', '\\', '\xff', '9', ','}) {
      std::string damaged = line;
      damaged[i] = c;
      auto r = parse_journal_line(damaged);
      // Success is allowed because a changed byte can leave a valid line: size 0 turned into 9 is
      // still a good record, and some replacements equal the byte already there.
      if (!r.ok()) {
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
      }
    }
  }
}

TEST(JournalRecord, LineErrorTextAndBatchIdSyntax) {
  EXPECT_EQ(format_line_parse_error("/j/a.jsonl", 5, "expected value at line 1 column 1"),
            "/j/a.jsonl 第 5 行 JSON 非法: expected value at line 1 column 1");
  // An undo id joins two 36-character ids with "-undo-", 78 in all and under the limit of 120. The
  // id becomes the journal's file name, so dots and slashes are refused, as are bytes outside
  // ASCII.
  const std::string uuid = "3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f";
  EXPECT_TRUE(check_batch_id_syntax(uuid));
  EXPECT_TRUE(check_batch_id_syntax(uuid + "-undo-" + uuid));
  EXPECT_TRUE(check_batch_id_syntax(std::string(120, '_')));
  EXPECT_FALSE(check_batch_id_syntax(""));
  EXPECT_FALSE(check_batch_id_syntax(std::string(121, 'a')));
  EXPECT_FALSE(check_batch_id_syntax("a.b"));
  EXPECT_FALSE(check_batch_id_syntax("caf\xc3\xa9"));
  EXPECT_FALSE(check_batch_id_syntax("../x"));
}

}  // namespace
}  // namespace brindle
