// The import stores a line as it is when stored_form_kind recognises it, so
// recognition must hold exactly for the lines the strict reader accepts and
// the writer gives back byte for byte: checked over every record type and
// over single-byte mutations of each, plus the forms a JSON writer other
// than ours could produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "engine/store/journal_record.h"
#include "engine/store/stored_form.h"

namespace brindle {
namespace {

using namespace journal;

std::vector<std::string> stored_lines() {
  const std::string b = "3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f";
  const std::string u = b + "-undo-0a2b3c4d-8d4b-4c7a-9e1f-3f2a6c1e5e6f";
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::string odd = every_control + "\"\\/\x7f 文件 😀.txt";
  const Fingerprint fp{{42, 7}, std::string(64, 'a'), 0, 1700000000000};
  const Fingerprint max{{18446744073709551615u, 10}, "", 18446744073709551615u, 9};
  const std::vector<JournalRecord> records = {
      BatchBegin{b, "/home/u/照片", {0, 0}},
      Begin{b, "/r", {1, 2}, odd, "b.txt", fp},
      Begin{b, odd, {3, 4}, "", odd, max},
      Renamed{b, "a", "b"},
      ItemDone{b, "a", odd},
      BatchDone{b, true},
      BatchDone{b, false},
      UndoBatchBegin{u, b, "/r", {5, 6}},
      UndoBegin{u, b, "a", "b", fp},
      UndoRenamed{u, "b", "a"},
      UndoItemDone{u, b, "a", "b"},
      UndoBatchDone{u, b},
      RecoveryCleanup{b, "a", "b"},
      ItemFailed{b, "a", "b", "FILE_OCCUPIED"},
  };
  std::vector<std::string> out;
  for (const JournalRecord& r : records) out.push_back(serialize_journal_record(r));
  return out;
}

// Whether the line is its record's stored form, by the strict reader and the
// writer themselves.
bool reads_as_its_own_stored_form(const std::string& line, std::string_view* kind) {
  Result<JournalRecord> rec = parse_journal_line(line);
  if (!rec.ok() || serialize_journal_record(*rec) != line) return false;
  *kind = journal_record_kind(*rec);
  return true;
}

void expect_agrees(const std::string& line) {
  std::string_view kind;
  const bool expected = reads_as_its_own_stored_form(line, &kind);
  const std::optional<std::string_view> got = stored_form_kind(line);
  ASSERT_EQ(got.has_value(), expected) << line;
  if (got) {
    EXPECT_EQ(*got, kind) << line;
  }
}

TEST(StoredForm, RecognisesExactlyTheLinesTheWriterGivesBack) {
  const std::vector<std::string> lines = stored_lines();
  for (const std::string& line : lines) {
    ASSERT_TRUE(stored_form_kind(line).has_value()) << line;
    expect_agrees(line);
  }
  // Every single-byte deletion, replacement and insertion that leaves valid
  // UTF-8: spacing, quotes, escapes, digits, braces and separators in every
  // place of every record type.
  const std::string probes = " \t09a\"\\,:{}[]ux/-.eEtfn\x7f\x01";
  size_t mutants = 0;
  for (const std::string& line : lines) {
    for (size_t i = 0; i <= line.size(); ++i) {
      std::vector<std::string> variants;
      if (i < line.size()) variants.push_back(line.substr(0, i) + line.substr(i + 1));
      for (char p : probes) {
        if (i < line.size()) variants.push_back(line.substr(0, i) + p + line.substr(i + 1));
        variants.push_back(line.substr(0, i) + p + line.substr(i));
      }
      for (const std::string& v : variants) {
        if (!is_valid_utf8(v)) continue;
        ++mutants;
        expect_agrees(v);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(mutants, 10000u);
}

TEST(StoredForm, HandWrittenFormsAgreeWithTheStrictReader) {
  const std::string b = R"("batch_id":"3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f")";
  const std::string begin_head = R"({"kind":"begin",)" + b + R"(,"root_path":"/r",)";
  const std::string fp_tail =
      R"("identity":{"volume_serial":1,"file_index":2},"sha256":"","size":0,"modified_ms":0})";
  const std::vector<std::string> cases = {
      R"({"kind":"renamed",)" + b + R"(,"source":"a","target":"b"})",             // stored form
      R"({"kind":"renamed",)" + b + R"(,"source":"a","target":"b"} )",            // trailing space
      R"({ "kind":"renamed",)" + b + R"(,"source":"a","target":"b"})",            // inner space
      R"({"kind":"renamed","source":"a",)" + b + R"(,"target":"b"})",             // member order
      R"({"kind":"renamed",)" + b + R"(,"source":"a","target":"b","x":1})",       // unknown member
      R"({"kind":"renamed",)" + b + R"(,"source":"a","source":"a","target":"b"})",  // duplicate
      R"({"kind":"renamed",)" + b + R"(,"source":"\/","target":"b"})",            // escaped slash
      R"({"kind":"renamed",)" + b + R"(,"source":"\u0041","target":"b"})",        // needless \u
      R"({"kind":"renamed",)" + b + R"(,"source":"\u000a","target":"b"})",        // \u for \n
      R"({"kind":"renamed",)" + b + R"(,"source":"\u001F","target":"b"})",        // upper-case hex
      R"({"kind":"renamed",)" + b + R"(,"source":"\u001f","target":"b"})",        // stored form
      R"({"kind":"renamed",)" + b + R"(,"source":"\ud83d\ude00","target":"b"})",  // surrogate pair
      R"(["renamed","3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f","a","b"])",            // positional
      R"({"kind":"batch_done",)" + b + R"(,"cancelled":true})",                   // stored form
      R"({"kind":"batch_done",)" + b + R"(,"cancelled":1})",                      // wrong type
      begin_head + R"("root_identity":{"volume_serial":007,"file_index":2},"source":"a","target":"b",)" + fp_tail,
      begin_head + R"("root_identity":{"volume_serial":1.0,"file_index":2},"source":"a","target":"b",)" + fp_tail,
      begin_head + R"("root_identity":{"volume_serial":1e3,"file_index":2},"source":"a","target":"b",)" + fp_tail,
      begin_head + R"("root_identity":{"volume_serial":-0,"file_index":2},"source":"a","target":"b",)" + fp_tail,
      begin_head + R"("root_identity":{"volume_serial":18446744073709551616,"file_index":2},"source":"a",)"
                   R"("target":"b",)" + fp_tail,
      begin_head + R"("root_identity":{"volume_serial":18446744073709551615,"file_index":2},"source":"a",)"
                   R"("target":"b",)" + fp_tail,
      begin_head + R"("root_identity":[1,2],"source":"a","target":"b",)" + fp_tail,
      begin_head + R"("root_identity":{"file_index":2,"volume_serial":1},"source":"a","target":"b",)" + fp_tail,
      R"({"kind":"renamedx",)" + b + R"(,"source":"a","target":"b"})",
      R"({"kind":"renamed",)" + b + R"(,"source":"a","target":"b")",
      "",
  };
  for (const std::string& line : cases) expect_agrees(line);
}

}  // namespace
}  // namespace brindle
