/*
 * Pins the bytes the JSON writer emits and the rules the strict parser adds to plain JSON. The
 * writer appends to a string owned by the caller, and close() completes the object. The parser
 * refuses repeated keys and excess depth, and the field readers then report a missing or mistyped
 * member by name.
 */
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/strict_json.h"

namespace brindle {
namespace {

TEST(JsonWriter, EscapesExactlyTheRequiredCharacters) {
  std::string out;
  append_json_string(out, std::string("q\"b\\/\x08\x09\x0a\x0c\x0d\x01\x1f\x7f", 13) + "文件");
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f文件\"");
  out.clear();
  // The explicit length keeps the text after the NUL; the literal alone would end at "a".
  append_json_string(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

TEST(JsonWriter, ObjectWriterSeparatesMembers) {
  std::string out;
  JsonObjectWriter w(out);
  w.string("a", "x");
  w.u64("n", 18446744073709551615u);
  w.boolean("t", true);
  w.raw("r", "[1]");
  w.close();
  EXPECT_EQ(out, R"({"a":"x","n":18446744073709551615,"t":true,"r":[1]})");
}

TEST(StrictJson, RefusesDuplicatesAndDeepNesting) {
  // Keys must be unique per object, so "a" may recur in nested ones.
  auto ok = parse_strict_json(R"({"a":1,"b":{"a":2},"c":[{"a":3}]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"a":1,"b":{"a":2},"c":[{"a":3}]})");

  auto dup = parse_strict_json(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup.ok());
  // Byte 10, counted from 1, is the closing quote of the second key.
  EXPECT_EQ(dup.error(), "duplicate key `a` at byte 10");

  EXPECT_TRUE(parse_strict_json("[[[]]]", 3).ok());
  auto deep = parse_strict_json("[[[[]]]]", 3);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting deeper than 3 levels at byte 4");

  auto bad = parse_strict_json(R"({"a":})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("column 6"), std::string::npos) << bad.error();
  EXPECT_FALSE(parse_strict_json("{} x").ok());
}

TEST(StrictJson, FieldReaders) {
  auto doc = parse_strict_json(R"({"s":"x","u":5,"neg":-5,"b":false,"extra":null})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*json_get_string(*doc, "s"), "x");
  EXPECT_EQ(*json_get_u64(*doc, "u"), 5u);
  EXPECT_EQ(*json_get_i64(*doc, "neg"), -5);
  EXPECT_FALSE(*json_get_bool(*doc, "b"));
  // A negative number is refused, not wrapped into a large u64.
  EXPECT_EQ(json_get_u64(*doc, "neg").error(), "invalid type for field `neg`, expected u64");
  EXPECT_EQ(json_get_string(*doc, "u").error(), "invalid type for field `u`, expected a string");
  EXPECT_EQ(json_get_bool(*doc, "missing").error(), "missing field `missing`");
}

}  // namespace
}  // namespace brindle
