// A batch's items as its journal alone gives them, for where its undo
// journals cannot be read.
#include <gtest/gtest.h>

#include "engine/batch_items.h"
#include "fixture.h"

namespace brindle::test {
namespace {

// Builds one newline-ended begin line. The arguments are spliced in without JSON escaping, so a
// name holding a quote or backslash would break the line. Identity, hash and size are fixed, so
// two items differ by their names alone.
std::string begin(const std::string& id, const std::string& source, const std::string& target) {
  return R"({"kind":"begin","batch_id":")" + id +
         R"(","root_path":"/r","root_identity":{"volume_serial":1,"file_index":2},"source":")" + source +
         R"(","target":")" + target +
         R"(","identity":{"volume_serial":3,"file_index":4},"sha256":")" + std::string(64, 'a') +
         R"(","size":5,"modified_ms":6})" + "\n";
}

// The extra text goes in raw between the target's closing quote and the brace, so it has to bring
// its own leading comma, as in ,"error":"e".
std::string record(const std::string& kind, const std::string& id, const std::string& source,
                   const std::string& target, const std::string& extra = "") {
  return R"({"kind":")" + kind + R"(","batch_id":")" + id + R"(","source":")" + source + R"(","target":")" + target +
         "\"" + extra + "}\n";
}

// a.txt is begun twice but listed once, at its first place, and keeps "renamed" through the second
// begin and the later failure. The line that is no record is skipped, and c.txt after it still
// counts.
TEST(JournaledItems, EachItemOnceInTheOrderBegunWithTheLastStepItsJournalRecords) {
  Tree t;
  fs::create_directories(t.journals);
  const std::string id = new_uuid_v4();
  write_text(t.journal(id),
             R"({"kind":"batch_begin","batch_id":")" + id +
                 R"(","root_path":"/r","root_identity":{"volume_serial":1,"file_index":2}})" + "\n" +
                 begin(id, "a.txt", "x_a.txt") + record("renamed", id, "a.txt", "x_a.txt") +
                 record("item_done", id, "a.txt", "x_a.txt") + begin(id, "b.txt", "x_b.txt") +
                 record("item_failed", id, "b.txt", "x_b.txt", R"(,"error":"e")") + "not a record\n" +
                 begin(id, "c.txt", "x_c.txt") + begin(id, "a.txt", "x_a.txt") +
                 // A failure after the rename does not undo the rename.
                 record("item_failed", id, "a.txt", "x_a.txt", R"(,"error":"e")"));
  Result<std::vector<JournaledItem>> items = read_journaled_items(t.journals, id);
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(journaled_items_to_json(*items).dump(),
            R"([{"source":"a.txt","target":"x_a.txt","step":"renamed"},)"
            R"({"source":"b.txt","target":"x_b.txt","step":"failed"},)"
            R"({"source":"c.txt","target":"x_c.txt","step":"begun"}])");
}

TEST(JournaledItems, AJournalThatCannotBeReadIsTheReadersFailure) {
  Tree t;
  const std::string folder = new_uuid_v4();
  // A folder sits where the first id's journal file should be; the second id has nothing there.
  // Both must give an error, not an empty list.
  fs::create_directories(t.journal(folder));
  for (const std::string& id : {folder, new_uuid_v4()}) {
    Result<std::vector<JournaledItem>> items = read_journaled_items(t.journals, id);
    ASSERT_FALSE(items.ok());
    // rfind from position 0 matches only at the start, so this checks the prefix and leaves the
    // cause open.
    EXPECT_EQ(items.error().rfind("读取日志失败: ", 0), 0u) << items.error();
  }
}

}  // namespace
}  // namespace brindle::test
