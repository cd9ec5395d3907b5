// The fast reader of written lines against the strict reader: over lines the
// real writer left in a real journal and systematic mutations of them, both
// give the same verdict, the same record and the same message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_line_readers.h"
#include "engine/store/journal_text.h"
#include "store_test_util.h"

namespace brindle {
namespace {

using namespace journal;
using testing::kBatchId;
using testing::read_file;
using testing::write_file;

constexpr uint64_t kMax = UINT64_MAX;

// Every record kind, with the names and numbers that exercise the written
// form: escapes, control characters and NUL, 0x7F, the solidus, two-, three-
// and four-byte UTF-8, empty texts, 0 and the largest u64.
std::vector<JournalRecord> writer_records() {
  const std::string b = kBatchId;
  const std::string u = b + "-undo-0a2b3c4d-8d4b-4c7a-9e1f-3f2a6c1e5e6f";
  const std::string odd = std::string("q\"b\\t\tx\x1f/\x7f\b\f\n\r\0", 15) + "é文件😀.txt";
  const FileIdentity root{kMax, 0};
  const Fingerprint fp{{4294969347u, 131073}, std::string(64, 'c'), 10485760, 1717200000000};
  const Fingerprint edge{{0, kMax}, "", kMax, 0};
  return {
      BatchBegin{b, "/home/user/照片/2024", root},
      Begin{b, "/home/user/照片/2024", root, "IMG_0001.JPG", "2024 婚礼 1.jpg", fp},
      Begin{b, "", {}, odd, "", edge},
      Renamed{b, "IMG_0001.JPG", "2024 婚礼 1.jpg"},
      ItemDone{b, odd, "b"},
      ItemFailed{b, "a", "b", "文件被占用: Resource temporarily unavailable (os error 11)"},
      BatchDone{b, false},
      BatchDone{b, true},
      UndoBatchBegin{u, b, "/home/user/照片/2024", root},
      UndoBegin{u, b, "IMG_0001.JPG", "2024 婚礼 1.jpg", fp},
      UndoRenamed{u, "2024 婚礼 1.jpg", "IMG_0001.JPG"},
      UndoItemDone{u, b, odd, "b"},
      UndoBatchDone{u, b},
      RecoveryCleanup{b, "a", odd},
  };
}

// The lines the real writer leaves in a journal for those records.
std::vector<std::string> writer_lines(const std::filesystem::path& dir) {
  auto w = create_batch_journal(dir, kBatchId);
  EXPECT_TRUE(w.ok()) << w.error();
  if (!w.ok()) return {};
  for (const JournalRecord& r : writer_records()) EXPECT_TRUE(append_journal_record(*w, r).ok());
  close_batch_journal(*w);
  const std::string text = read_file(dir / (std::string(kBatchId) + ".jsonl"));
  std::vector<std::string> lines;
  for (std::string_view l : split_journal_lines(text)) lines.emplace_back(l);
  return lines;
}

// A written line as its members' keys and raw value texts, in order.
using Members = std::vector<std::pair<std::string, std::string>>;

Members members_of(const std::string& line) {
  Members out;
  const Json parsed = Json::parse(line);
  for (const auto& [k, v] : parsed.items()) out.emplace_back(k, v.dump());
  return out;
}

std::string assemble(const Members& members) {
  std::string s = "{";
  for (const auto& [k, v] : members) s += (s.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  return s + "}";
}

// Values put in place of each member's value: every JSON type, number forms
// and ranges, escapes, surrogates, raw control characters and invalid UTF-8,
// identities in each accepted and refused form.
const std::vector<std::string> kValues = [] {
  std::vector<std::string> v = {
      "\"x\"", "\"\"", "0", "1", "-1", "-0", "1.0", "1e2", "1E+2", "00", "01", "+1", "0x1",
      "18446744073709551615", "18446744073709551616", "99999999999999999999", "123456789012345678901",
      "9223372036854775808", "-9223372036854775808", "1" + std::string(400, '0'), "true", "false", "null",
      "tru", "{}", "[]", "[1,2]", "[1,2,3]", "[-1,2]", "[1]", "[\"1\",2]",
      R"({"volume_serial":1,"file_index":2})", R"({"file_index":2,"volume_serial":1})",
      R"({"volume_serial":1})", R"({"volume_serial":1,"file_index":2,"x":[0]})",
      R"({"volume_serial":1,"volume_serial":1,"file_index":2})", R"({"volume_serial":01,"file_index":2})",
      R"({"volume_serial":1, "file_index":2})", R"({"volume_serial":1,"file_index":-2})",
      R"("\u0041")", R"("\u00e9\u6587")", R"("\uD83D\uDE00")", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("a\/b")", R"("\x")", R"("\u12")", R"("\u12g4")", R"("\")",
      "\"a\tb\"", "\"a\x01\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"", "\"\x80\"", "\"\xff\"", "\"\xf0\x9f\x98\x80\"",
      "\"\xe6\x96\"", " \"x\"", "\"x\" ",
  };
  // Every length of number up to one digit past 64 bits.
  for (size_t len = 1; len <= 21; ++len) {
    v.push_back(std::string("123456789012345678901").substr(0, len));
    v.push_back(std::string(len, '9'));
    v.push_back("1" + std::string(len - 1, '0'));
  }
  return v;
}();

// Every mutation of one written line: member by member, then byte by byte.
std::vector<std::string> mutations(const std::string& line) {
  std::vector<std::string> out;
  const Members m = members_of(line);
  for (size_t i = 0; i < m.size(); ++i) {
    Members c = m;
    c.erase(c.begin() + static_cast<long>(i));
    out.push_back(assemble(c));  // a member missing
    c = m;
    c.insert(c.begin() + static_cast<long>(i) + 1, m[i]);
    out.push_back(assemble(c));  // a member given twice, side by side
    c = m;
    c.push_back(m[i]);
    out.push_back(assemble(c));  // ... and at the end
    c = m;
    c.push_back({m[i].first, "\"other\""});
    out.push_back(assemble(c));  // ... with another value
    if (i + 1 < m.size()) {
      c = m;
      std::swap(c[i], c[i + 1]);
      out.push_back(assemble(c));  // key order
    }
    c = m;
    c.push_back(m[i]);
    c.erase(c.begin() + static_cast<long>(i));
    out.push_back(assemble(c));  // a member moved last ("kind" too)
    for (const std::string& v : kValues) {
      c = m;
      c[i].second = v;
      out.push_back(assemble(c));  // type swaps, numbers, strings
    }
    for (const char* key : {"KIND", "batch\\u005fid", "kind ", ""}) {
      c = m;
      c[i].first = key;
      out.push_back(assemble(c));
    }
  }
  for (const char* tag : {"\"Begin\"", "\"BEGIN\"", "\"begin\"", "\"renamed\"", "\"batch_done\"",
                          "\"undo_begin\"", "\"item_failed\"", "\"recovery_cleanup\"", "\"be\\u0067in\""}) {
    Members c = m;
    c[0].second = tag;
    out.push_back(assemble(c));  // another tag than the fields are for
  }
  for (size_t depth : {125, 126, 127}) {
    Members c = m;
    c.push_back({"note", std::string(depth, '[') + std::string(depth, ']')});
    out.push_back(assemble(c));  // the record's object makes depth + 1 levels
  }
  out.push_back(R"(["renamed","b","s","t"])");
  // Byte by byte: cut, flipped, dropped, doubled, white space put in.
  static constexpr char kFlips[] = "\0 \"\\{}[],:09-.eaA\x7f\x80\xc3\xff";
  const std::string flips(kFlips, sizeof kFlips - 1);
  for (size_t k = 0; k <= line.size(); ++k) {
    out.push_back(line.substr(0, k));
    for (const char* ws : {" ", "\t", "\n", "\r", "\f", "\xc2\xa0"}) {
      out.push_back(line.substr(0, k) + ws + line.substr(k));
    }
    if (k == line.size()) break;
    for (char c : flips) {
      std::string s = line;
      s[k] = c;
      out.push_back(s);
    }
    out.push_back(line.substr(0, k) + line.substr(k + 1));
    out.push_back(line.substr(0, k + 1) + line.substr(k));
  }
  return out;
}

// The fast reader accepts only what the strict reader accepts, with the
// same record; parse_journal_line gives the strict reader's verdict and
// message. Returns whether the fast reader took the line.
bool expect_same_verdict(const std::string& line) {
  const Result<JournalRecord> strict = parse_journal_line_strict(line);
  const Result<JournalRecord> full = parse_journal_line(line);
  const std::optional<JournalRecord> fast = parse_written_journal_line(line);
  if (fast) {
    EXPECT_TRUE(strict.ok()) << line << " -> " << strict.error();
    if (strict.ok()) {
      EXPECT_EQ(*fast, *strict) << line;
    }
  }
  EXPECT_EQ(full.ok(), strict.ok()) << line;
  if (full.ok() && strict.ok()) {
    EXPECT_EQ(*full, *strict) << line;
  } else if (!full.ok() && !strict.ok()) {
    EXPECT_EQ(full.error(), strict.error()) << line;
  }
  return fast.has_value();
}

class JournalLineReadersTest : public testing::TempDirTest {};

TEST_F(JournalLineReadersTest, EveryWrittenLineTakesTheFastReader) {
  const std::vector<std::string> lines = writer_lines(dir_);
  const std::vector<JournalRecord> records = writer_records();
  ASSERT_EQ(lines.size(), records.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<JournalRecord> fast = parse_written_journal_line(lines[i]);
    ASSERT_TRUE(fast.has_value()) << lines[i];
    EXPECT_EQ(*fast, records[i]) << lines[i];
    EXPECT_TRUE(expect_same_verdict(lines[i]));
    EXPECT_EQ(assemble(members_of(lines[i])), lines[i]);  // the mutations start from the real line
  }
}

TEST_F(JournalLineReadersTest, MutatedLinesGetTheStrictReadersVerdict) {
  size_t fast_taken = 0, total = 0, strict_ok = 0;
  for (const std::string& line : writer_lines(dir_)) {
    for (const std::string& m : mutations(line)) {
      ++total;
      if (expect_same_verdict(m)) ++fast_taken;
      if (parse_journal_line_strict(m).ok()) ++strict_ok;
      if (HasFailure()) return;  // the first disagreement is the one to read
    }
  }
  // The corpus reaches both readers and both verdicts.
  EXPECT_GT(fast_taken, 100u);
  EXPECT_GT(strict_ok, fast_taken);
  EXPECT_GT(total, strict_ok * 2);
}

// A whole journal read through read_journal_file gives, line for line, what
// the strict reader gives: same records, same numbers of damaged lines.
TEST_F(JournalLineReadersTest, ReadingAJournalMatchesTheStrictReaderLineByLine) {
  const std::vector<std::string> lines = writer_lines(dir_);
  std::string text;
  for (const std::string& line : lines) {
    const std::vector<std::string> m = mutations(line);
    for (size_t k = 0; k < m.size(); k += 37) {
      if (!is_valid_utf8(m[k])) continue;  // one invalid byte fails the whole file
      text += line + "\n" + m[k] + (k % 2 ? "\r\n" : "\n");
    }
  }
  text += "\n \xe3\x80\x80\n" + lines[1].substr(0, 40);  // blank lines, a torn last line
  write_file(dir_ / "mixed.jsonl", text);

  ParsedJournal expected;
  const std::vector<std::string_view> split = split_journal_lines(text);
  for (size_t i = 0; i < split.size(); ++i) {
    if (is_blank(split[i])) continue;
    Result<JournalRecord> r = parse_journal_line_strict(split[i]);
    if (r.ok()) {
      expected.records.push_back(*r);
    } else {
      expected.corrupt_lines.push_back(i + 1);
    }
  }
  const Result<ParsedJournal> read = read_journal_file(dir_ / "mixed.jsonl");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->records, expected.records);
  EXPECT_EQ(read->corrupt_lines, expected.corrupt_lines);
  EXPECT_GT(expected.corrupt_lines.size(), 10u);
  EXPECT_EQ(expected.corrupt_lines.back(), split.size());
}

}  // namespace
}  // namespace brindle
